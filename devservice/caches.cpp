#include "devservice/caches.h"

#include <libdeflate.h>

#include <cstring>

#include "devservice/gzipmember.h"

namespace vt::dev {
namespace {

// The libdeflate decompressor of this thread.
libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  return d.get();
}

// The content of `f` from the release's inflated copy into `dst`.
bool readCopy(ReleaseFiles& release, const IndexedFile& f, char* dst) {
  const auto read = fs::readFullAt(release.inflatedFd(), dst, static_cast<size_t>(f.size),
                                   static_cast<uint64_t>(f.plainOffset), "the inflated copy", true);
  return read && *read == f.size;
}

// The content of `f` inflated out of the archive into `dst`, its CRC-32
// checked.
bool inflate(ReleaseFiles& release, const IndexedFile& f, char* dst) {
  const size_t packedSize = static_cast<size_t>(f.compressedSize), size = static_cast<size_t>(f.size);
  const auto packed = std::make_unique_for_overwrite<char[]>(packedSize);
  FileSource source(release.archiveFd(), release.archiveSize());
  if (!source.read(f.dataOffset, packed.get(), packedSize)) return false;
  size_t inflated = 0;
  return libdeflate_deflate_decompress(decompressor(), packed.get(), packedSize, dst, size, &inflated) ==
             LIBDEFLATE_SUCCESS &&
         inflated == size && libdeflate_crc32(0, dst, size) == f.crc;
}

// The gzip member of `f` into `dst`, its deflate stream read out of the
// archive.
bool readMember(ReleaseFiles& release, const IndexedFile& f, char* dst) {
  std::memcpy(dst, kGzipHeaderBytes, kGzipHeader);
  const auto read = fs::readFullAt(release.archiveFd(), dst + kGzipHeader, static_cast<size_t>(f.compressedSize),
                                   f.dataOffset, "the release's archive", true);
  if (!read || *read != f.compressedSize) return false;
  gzipTrailer(f, dst + kGzipHeader + f.compressedSize);
  return true;
}

}  // namespace

InflatedCache::InflatedCache() : InflatedCache(Limits{}) {}
InflatedCache::InflatedCache(Limits limits)
    : limits_(limits),
      kept_(LruMap<int>::kUnbounded, limits.kept),
      askedOnce_(limits.asked, LruMap<int>::kUnbounded) {}

bool InflatedCache::makeRoom(size_t size, std::chrono::steady_clock::time_point now) {
  while (kept_.cost() + size > limits_.kept) {
    const auto [key, kept] = kept_.oldest();
    if (key == nullptr || now - kept->used < limits_.idle) return false;
    kept_.erase(std::string(*key));
  }
  return true;
}

std::string InflatedCache::keyOf(const ReleaseFiles& release, const IndexedFile& f, Form form) {
  return release.id() + '\0' + (form == Form::gzip ? "z" : "") + std::to_string(f.dataOffset);
}

std::shared_ptr<const SharedBytes> InflatedCache::kept(const ReleaseFiles& release, const IndexedFile& f, Form form) {
  const std::string key = keyOf(release, f, form);
  std::lock_guard<std::mutex> lock(mu_);
  auto* kept = kept_.find(key);
  if (kept == nullptr) return nullptr;
  kept->used = std::chrono::steady_clock::now();
  return kept->bytes;
}

Result<std::shared_ptr<const SharedBytes>> InflatedCache::get(ReleaseFiles& release, const IndexedFile& f, Form form) {
  const std::string key = keyOf(release, f, form);
  const auto now = std::chrono::steady_clock::now();
  const bool gzip = form == Form::gzip;
  const bool hasCopy = f.plainOffset >= 0 && release.inflatedFd() >= 0;
  // Kept only once asked for again when there is another way to send it:
  // with sendfile out of the inflated copy, or a gzip member read out of
  // the archive as it is sent.
  const bool copied = gzip || hasCopy;
  const uint64_t length = gzip ? gzipMemberSize(f) : f.size;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto* kept = kept_.find(key)) {
      kept->used = now;
      return kept->bytes;
    }
    if (length > limits_.entry || f.compressedSize > limits_.entry + (limits_.entry >> 4)) return nullptr;
    if (copied) {
      if (!askedOnce_.contains(key)) {
        askedOnce_.put(key, true, 0);
        return nullptr;
      }
      if (!makeRoom(static_cast<size_t>(length), now)) return nullptr;
      askedOnce_.erase(key);
    }
  }
  const size_t size = static_cast<size_t>(length);
  std::shared_ptr<SharedBytes> content = held(size);
  if (!content) return nullptr;
  // Read from the copy, inflated and its CRC-32 checked when the release
  // was checked; or inflated now, and checked.
  if (gzip) {
    if (!readMember(release, f, content->data.get())) return failed(plainError("the release's archive ends early"));
  } else if (hasCopy ? !readCopy(release, f, content->data.get()) : !inflate(release, f, content->data.get())) {
    return failed(plainError("the stored content does not read back as it was checked"));
  }
  std::shared_ptr<const SharedBytes> done = std::move(content);
  std::lock_guard<std::mutex> lock(mu_);
  kept_.put(key, Kept{done, now}, size);
  return done;
}

std::shared_ptr<SharedBytes> InflatedCache::held(size_t size) {
  // The memory is counted from now until the last reply that holds it is
  // sent.
  if (live_->fetch_add(size) + size > limits_.live) {
    live_->fetch_sub(size);
    return nullptr;
  }
  auto live = live_;
  return std::shared_ptr<SharedBytes>(new SharedBytes(size), [live, size](SharedBytes* p) {
    live->fetch_sub(size);
    delete p;
  });
}

Result<std::shared_ptr<const SharedBytes>> InflatedCache::readForReply(int fd, uint64_t offset, size_t length) {
  std::shared_ptr<SharedBytes> bytes = held(length);
  if (!bytes) return nullptr;
  const auto read = fs::readFullAt(fd, bytes->data.get(), length, offset, "the release's files", true);
  if (!read) return failed(read.error());
  if (*read != length) return failed(plainError("the release's files end early"));
  return std::shared_ptr<const SharedBytes>(std::move(bytes));
}

void InflatedCache::forget(const std::string& releaseId) {
  const std::string prefix = releaseId + '\0';
  std::lock_guard<std::mutex> lock(mu_);
  const auto ofRelease = [&prefix](const std::string& key) { return key.compare(0, prefix.size(), prefix) == 0; };
  kept_.eraseIf(ofRelease);
  askedOnce_.eraseIf(ofRelease);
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
    if (const auto* kept = sites_.find(site)) return *kept;
    seen = generation_;
  }
  auto apps = load();
  if (!apps || apps->empty()) return apps;
  const size_t bytes = bytesOf(*apps) + site.size();
  std::lock_guard<std::mutex> lock(mu_);
  if (generation_ == seen) sites_.put(site, *apps, bytes);
  return apps;
}

void Caches::appsChanged(const std::string& site) {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  sites_.erase(site);
}

Result<std::shared_ptr<ReleaseFiles>> Caches::release(const std::string& id, const OpenRelease& open) {
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (const auto* kept = open_.find(id)) return *kept;
    seen = generation_;
  }
  auto files = open();
  if (!files) return failed(files.error());
  std::lock_guard<std::mutex> lock(mu_);
  // A release forgotten while it was opened is not kept: its files are
  // going, and only the replies that hold it keep them a while longer.
  if (generation_ == seen) open_.put(id, *files, (*files)->heldBytes());
  return *files;
}

void Caches::forgetRelease(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    open_.erase(id);
  }
  inflated_.forget(id);
}

}  // namespace vt::dev
