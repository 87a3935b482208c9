#pragma once
// Every cache the stand-in keeps, in one place, each with its bound: the
// apps of each site, the releases open for serving, and the inflated
// content of compressed files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "devservice/lru.h"
#include "devservice/releasefiles.h"
#include "devservice/sharedbytes.h"
#include "devservice/store.h"

namespace vt::dev {

/// Inflated content of compressed files, shared by the replies that send it
/// and kept for the next ones: a file asked for often goes out of memory in
/// one piece. Memory stays within its limits whatever is asked: what is
/// kept, and what replies still hold beyond it.
///
/// A file with an inflated copy beside its archive is kept only once it is
/// asked for again while its first asking is remembered, and only in room
/// that is free or held by content unused for a while: sites in rotation
/// that all together outgrow the cache go out of their copies, with
/// sendfile, instead of pushing each other out on every request.
class InflatedCache {
 public:
  struct Limits {
    size_t kept = size_t{64} << 20;   ///< content kept for later requests
    size_t entry = size_t{4} << 20;   ///< a larger file is streamed instead
    size_t live = size_t{128} << 20;  ///< held at once, kept or in replies
    size_t asked = 16384;             ///< files whose first asking is remembered
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);  ///< kept content unused this long makes room
  };
  InflatedCache();
  explicit InflatedCache(Limits limits);
  /// The content of `file` of `release`, in memory: kept, or read from the
  /// release's inflated copy, or inflated once and its CRC-32 checked;
  /// nullptr when it is to be sent from the copy or streamed instead (too
  /// large, not asked for often enough yet, or the memory it would take is
  /// spent); an error when the stored content does not read back as it
  /// was checked.
  /// `form` gzip: the file's gzip member instead, its deflate stream read
  /// out of the archive, kept on the same terms.
  enum class Form { plain, gzip };
  [[nodiscard]] Result<std::shared_ptr<const SharedBytes>> get(ReleaseFiles& release, const IndexedFile& file,
                                                              Form form = Form::plain);
  /// `length` bytes of `fd` from `offset`, read now for one reply and
  /// counted with what replies hold; nullptr when that memory is spent; an
  /// error when the file ends before them.
  [[nodiscard]] Result<std::shared_ptr<const SharedBytes>> readForReply(int fd, uint64_t offset, size_t length);
  /// The content of `file` of `release` in `form` when it is kept in
  /// memory already (as used now), else nullptr; never reads.
  std::shared_ptr<const SharedBytes> kept(const ReleaseFiles& release, const IndexedFile& file,
                                          Form form = Form::plain);
  /// Drops what it keeps of a release.
  void forget(const std::string& releaseId);

 private:
  struct Kept {
    std::shared_ptr<const SharedBytes> bytes;
    std::chrono::steady_clock::time_point used;
  };
  /// Frees `size` bytes of the kept content's room by dropping content
  /// unused for limits_.idle, least recently used first; whether it could.
  bool makeRoom(size_t size, std::chrono::steady_clock::time_point now);
  /// `size` bytes counted with what replies hold until the last holder
  /// lets go; nullptr when that memory is spent.
  std::shared_ptr<SharedBytes> held(size_t size);
  static std::string keyOf(const ReleaseFiles& release, const IndexedFile& file, Form form);
  Limits limits_;
  std::mutex mu_;
  LruMap<Kept> kept_;         // by release and entry, costing their size
  LruMap<bool> askedOnce_;    // by release and entry
  std::shared_ptr<std::atomic<size_t>> live_ = std::make_shared<std::atomic<size_t>>(0);
};

/// Every cache the service keeps, and the one rule that keeps them
/// consistent: a change to what is served (a publish, an app made or
/// deleted, a release removed) is committed to the records first, then
/// bumps the generation here before it is answered (the store's writes
/// call appsChanged themselves). A reader that missed
/// and read the records notes the generation before it reads, and keeps
/// what it read only when no change came in between, so a value from
/// before a change is never put back after it. Misses are not kept.
class Caches {
 public:
  struct Limits {
    size_t sites = 4096;                  ///< sites whose apps are kept
    size_t siteBytes = size_t{16} << 20;  ///< bytes of app records kept in all
    /// Releases kept open for serving, each with a descriptor or two, and
    /// the memory their indexes hold in all (about 8 KiB for a site of 80
    /// files; a release of 50,000 files, about 5 MiB).
    size_t releases = 1024;
    size_t releaseBytes = size_t{64} << 20;
    InflatedCache::Limits inflated;
  };
  using LoadApps = std::function<Result<std::vector<App>>()>;
  using OpenRelease = std::function<Result<std::shared_ptr<ReleaseFiles>>()>;

  Caches() : Caches(Limits{}) {}
  explicit Caches(Limits limits)
      : limits_(limits),
        sites_(limits.sites, limits.siteBytes),
        open_(limits.releases, limits.releaseBytes),
        inflated_(limits.inflated) {}

  /// The site's apps: kept, or read with `load` and kept until they change.
  /// A site without apps is not kept, nor is a read that failed.
  Result<std::vector<App>> apps(const std::string& site, const LoadApps& load);
  /// The site's apps, read from `store` when not kept.
  Result<std::vector<App>> apps(Store& store, const std::string& site) {
    return apps(site, [&store, &site] { return store.apps(site); });
  }
  /// The apps of `site` changed and the change is committed: nothing kept
  /// from before it is seen from now on.
  void appsChanged(const std::string& site);
  /// The release `id`, open for serving: kept, or opened with `open`.
  Result<std::shared_ptr<ReleaseFiles>> release(const std::string& id, const OpenRelease& open);
  /// Closes and drops all that is kept of a release that goes.
  void forgetRelease(const std::string& id);
  InflatedCache& inflated() { return inflated_; }

 private:
  const Limits limits_;
  std::mutex mu_;
  uint64_t generation_ = 0;             // bumped by every change
  LruMap<std::vector<App>> sites_;      // by site, costing their records' bytes
  LruMap<std::shared_ptr<ReleaseFiles>> open_;  // by release id, costing what each holds
  InflatedCache inflated_;
};

}  // namespace vt::dev
