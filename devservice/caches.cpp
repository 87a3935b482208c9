#include "devservice/caches.h"

#include <libdeflate.h>

namespace vt::dev {
namespace {

// The libdeflate decompressor of this thread.
libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  return d.get();
}

}  // namespace

InflatedCache::InflatedCache() : InflatedCache(Limits{}) {}
InflatedCache::InflatedCache(Limits limits) : limits_(limits) {}

Result<std::shared_ptr<const std::string>> InflatedCache::get(ReleaseFiles& release, const IndexedFile& f) {
  const std::string key = release.id() + '\0' + std::to_string(f.dataOffset);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto it = byKey_.find(key); it != byKey_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->content;
    }
  }
  if (f.size > limits_.entry || f.compressedSize > limits_.entry + (limits_.entry >> 4)) return nullptr;
  // The memory this content takes is counted from now until the last
  // reply that holds it is sent.
  const size_t size = static_cast<size_t>(f.size);
  if (live_->fetch_add(size) + size > limits_.live) {
    live_->fetch_sub(size);
    return nullptr;
  }
  auto live = live_;
  std::shared_ptr<std::string> content(new std::string(), [live, size](std::string* p) {
    live->fetch_sub(size);
    delete p;
  });
  const Error broken = plainError("the stored content does not read back as it was checked");
  std::string packed(static_cast<size_t>(f.compressedSize), '\0');
  FileSource source(release.archiveFd(), release.archiveSize());
  if (!source.read(f.dataOffset, packed.data(), packed.size())) return failed(broken);
  content->resize(size);
  if (libdeflate_deflate_decompress(decompressor(), packed.data(), packed.size(), content->data(), size, nullptr) !=
          LIBDEFLATE_SUCCESS ||
      libdeflate_crc32(0, content->data(), size) != f.crc)
    return failed(broken);
  std::shared_ptr<const std::string> done = std::move(content);
  std::lock_guard<std::mutex> lock(mu_);
  if (byKey_.count(key) == 0 && size <= limits_.kept) {
    order_.push_front(Kept{key, done});
    byKey_[key] = order_.begin();
    keptBytes_ += size;
    while (keptBytes_ > limits_.kept) {
      keptBytes_ -= order_.back().content->size();
      byKey_.erase(order_.back().key);
      order_.pop_back();
    }
  }
  return done;
}

void InflatedCache::forget(const std::string& releaseId) {
  const std::string prefix = releaseId + '\0';
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->key.compare(0, prefix.size(), prefix) == 0) {
      keptBytes_ -= it->content->size();
      byKey_.erase(it->key);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// What an app record costs to keep, near enough.
size_t bytesOf(const std::vector<App>& apps) {
  size_t n = sizeof(App) * apps.size();
  for (const App& a : apps) n += a.id.size() + a.site.size() + a.path.size() + a.name.size() + a.live.size();
  return n;
}

}  // namespace

Result<std::vector<App>> Caches::apps(const std::string& site, const LoadApps& load) {
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto it = siteByName_.find(site); it != siteByName_.end()) {
      sites_.splice(sites_.begin(), sites_, it->second);
      return it->second->apps;
    }
    seen = generation_;
  }
  auto apps = load();
  if (!apps || apps->empty()) return apps;
  const size_t bytes = bytesOf(*apps) + site.size();
  std::lock_guard<std::mutex> lock(mu_);
  if (generation_ == seen && siteByName_.count(site) == 0) keepSite(Site{site, *apps, bytes});
  return apps;
}

void Caches::keepSite(Site site) {
  if (site.bytes > limits_.siteBytes) return;
  siteBytes_ += site.bytes;
  sites_.push_front(std::move(site));
  siteByName_[sites_.front().name] = sites_.begin();
  while (sites_.size() > limits_.sites || siteBytes_ > limits_.siteBytes) {
    siteBytes_ -= sites_.back().bytes;
    siteByName_.erase(sites_.back().name);
    sites_.pop_back();
  }
}

void Caches::appsChanged(const std::string& site) {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  if (const auto it = siteByName_.find(site); it != siteByName_.end()) {
    siteBytes_ -= it->second->bytes;
    sites_.erase(it->second);
    siteByName_.erase(it);
  }
}

Result<std::shared_ptr<ReleaseFiles>> Caches::release(const std::string& id, const OpenRelease& open) {
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if ((*it)->id() != id) continue;
      open_.splice(open_.begin(), open_, it);
      return open_.front();
    }
    seen = generation_;
  }
  auto files = open();
  if (!files) return failed(files.error());
  std::lock_guard<std::mutex> lock(mu_);
  // A release forgotten while it was opened is not kept: its files are
  // going, and only the replies that hold it keep them a while longer.
  if (generation_ == seen) {
    open_.push_front(*files);
    if (open_.size() > limits_.releases) open_.pop_back();
  }
  return *files;
}

void Caches::forgetRelease(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    open_.remove_if([&id](const std::shared_ptr<ReleaseFiles>& f) { return f->id() == id; });
  }
  inflated_.forget(id);
}

}  // namespace vt::dev
