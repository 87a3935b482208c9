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

std::vector<App> Caches::apps(const std::string& site, const LoadApps& load) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = apps_.find(site);
    if (it != apps_.end()) return it->second;
  }
  auto apps = load();
  std::lock_guard<std::mutex> lock(mu_);
  apps_[site] = apps;
  return apps;
}

void Caches::appsChanged(const std::string& site) {
  std::lock_guard<std::mutex> lock(mu_);
  apps_.erase(site);
}

Result<std::shared_ptr<ReleaseFiles>> Caches::release(const std::string& id, const OpenRelease& open) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if ((*it)->id() != id) continue;
      open_.splice(open_.begin(), open_, it);
      return open_.front();
    }
  }
  auto files = open();
  if (!files) return failed(files.error());
  std::lock_guard<std::mutex> lock(mu_);
  open_.push_front(*files);
  if (open_.size() > kOpenReleases) open_.pop_back();
  return *files;
}

void Caches::forgetRelease(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_.remove_if([&id](const std::shared_ptr<ReleaseFiles>& f) { return f->id() == id; });
  }
  inflated_.forget(id);
}

}  // namespace vt::dev
