#pragma once
// Every cache the stand-in keeps, in one place, each with its bound: the
// apps of each site, the releases open for serving, and the inflated
// content of compressed files.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "deployer/platform/error.h"
#include "devservice/releasefiles.h"
#include "devservice/store.h"

namespace vt::dev {

/// Inflated content of compressed files, shared by the replies that send it
/// and kept for the next ones. Memory stays within its limits whatever is
/// asked: what is kept, and what replies still hold beyond it.
class InflatedCache {
 public:
  struct Limits {
    size_t kept = size_t{64} << 20;   ///< content kept for later requests
    size_t entry = size_t{4} << 20;   ///< a larger file is streamed instead
    size_t live = size_t{128} << 20;  ///< held at once, kept or in replies
  };
  InflatedCache();
  explicit InflatedCache(Limits limits);
  /// The content of `file` of `release`, inflated once and its CRC-32
  /// checked; nullptr when it is to be streamed instead (too large, or the
  /// memory it would take is spent); an error when the stored content does
  /// not inflate to what was checked.
  [[nodiscard]] Result<std::shared_ptr<const std::string>> get(ReleaseFiles& release, const IndexedFile& file);
  /// Drops what it keeps of a release.
  void forget(const std::string& releaseId);

 private:
  struct Kept {
    std::string key;
    std::shared_ptr<const std::string> content;
  };
  Limits limits_;
  std::mutex mu_;
  std::list<Kept> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Kept>::iterator> byKey_;
  size_t keptBytes_ = 0;
  std::shared_ptr<std::atomic<size_t>> live_ = std::make_shared<std::atomic<size_t>>(0);
};

/// Releases kept open for serving, the most recently served.
inline constexpr size_t kOpenReleases = 32;

class Caches {
 public:
  using LoadApps = std::function<std::vector<App>()>;
  using OpenRelease = std::function<Result<std::shared_ptr<ReleaseFiles>>()>;

  /// The site's apps: kept, or read with `load` and kept until they change.
  std::vector<App> apps(const std::string& site, const LoadApps& load);
  /// The apps of `site` changed (an app was made or deleted, or a release
  /// published): what was kept of them goes.
  void appsChanged(const std::string& site);
  /// The release `id`, open for serving: kept, or opened with `open`.
  Result<std::shared_ptr<ReleaseFiles>> release(const std::string& id, const OpenRelease& open);
  /// Closes and drops all that is kept of a release that goes.
  void forgetRelease(const std::string& id);
  InflatedCache& inflated() { return inflated_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<App>> apps_;   // by site
  std::list<std::shared_ptr<ReleaseFiles>> open_;  // most recently served first
  InflatedCache inflated_;
};

}  // namespace vt::dev
