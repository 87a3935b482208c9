#pragma once
// The service's records: apps, releases and which release each app has
// live, kept in an SQLite database in the data folder (WAL, one transaction
// per change), so that a restart or a crash loses nothing that was done.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "devservice/sqlite.h"

namespace vt::dev {

enum class ReleaseState { created, receiving, extracting, ready, failed, published };

/// The state as the status call reports it.
const char* stateName(ReleaseState s);

struct App {
  std::string id, site, path, name;
  std::string live;        ///< the published release, or ""
  int64_t liveSince = 0;   ///< when `live` last changed, in seconds since the epoch
};

struct Release {
  std::string id, site, app, uploadKey, failure;
  ReleaseState state = ReleaseState::created;
};

class Store {
 public:
  /// Opens (or makes) the database at `path`.
  [[nodiscard]] static Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// Called with a site once a change to its apps (one made or deleted, a
  /// release published) is committed, before the write returns: a cache of
  /// them drops what it kept, so no change can forget to say so. Set before
  /// the store is shared.
  void setOnAppsChanged(std::function<void(const std::string& site)> f) { onAppsChanged_ = std::move(f); }

  /// After a restart: releases that were being received or extracted when
  /// the service stopped are failed. Gives their ids, whose files are to go.
  [[nodiscard]] Result<std::vector<std::string>> recover();

  // Every read gives the database's error when it fails: a read that
  // failed is never "not there".
  [[nodiscard]] Result<std::optional<App>> app(const std::string& id);
  [[nodiscard]] Result<std::vector<App>> apps(const std::string& site);
  /// The app serving the site's root, made when the site has none yet.
  [[nodiscard]] Result<App> rootApp(const std::string& site);
  /// A new app; nullopt when one already serves `path` on the site.
  [[nodiscard]] Result<std::optional<App>> createApp(const std::string& site, const std::string& path,
                                                     const std::string& name);
  /// Deletes the app and its releases; gives the releases' ids.
  [[nodiscard]] Result<std::vector<std::string>> deleteApp(const std::string& id);

  /// A new release, made at `now` (seconds since the epoch).
  [[nodiscard]] Result<Release> createRelease(const std::string& site, const std::string& app,
                                              const std::string& uploadKey, int64_t now);
  [[nodiscard]] Result<std::optional<Release>> release(const std::string& id);
  /// Moves a release from `from` to `to` (with the failure reason for
  /// "failed"); false when it was not in `from`.
  [[nodiscard]] Result<bool> transition(const std::string& id, ReleaseState from, ReleaseState to,
                                        const std::string& failure = "");
  /// Makes a ready (or already published) release its app's live one at
  /// `now`: the app's liveSince becomes `now`, or a second past the last
  /// change when that is later, unless the release was live already.
  [[nodiscard]] Result<bool> publish(const std::string& id, int64_t now);
  /// Forgets the app's ready and published releases beyond the live one
  /// and the `keep` newest others, unless it is the one live before the
  /// live one, and its failed
  /// releases beyond the `keep` newest of them; gives their ids, whose
  /// files are to go.
  [[nodiscard]] Result<std::vector<std::string>> prune(const std::string& appId, size_t keep);
  /// Forgets releases made before `createdBefore` and never uploaded; gives
  /// their ids.
  [[nodiscard]] Result<std::vector<std::string>> forgetUnused(int64_t createdBefore);
  /// Every app of every site, by site and path.
  [[nodiscard]] Result<std::vector<App>> allApps();
  /// The app's `count` newest releases, newest first.
  [[nodiscard]] Result<std::vector<Release>> recentReleases(const std::string& appId, size_t count);
  /// Every release id the store knows.
  [[nodiscard]] Result<std::vector<std::string>> releaseIds();
  /// Moves what the write-ahead log holds into the database file and
  /// empties the log.
  [[nodiscard]] Status checkpoint();

 private:
  explicit Store(Database db);
  void appsChanged(const std::string& site) const;

  Database db_;
  std::function<void(const std::string&)> onAppsChanged_;
  // Guards db_, which is opened without SQLite's own locking: every
  // statement and transaction on it is begun and finished (destroyed) while
  // this is held. One finished after the lock is let go races another
  // thread's use of the connection and corrupts SQLite's lists of cursors
  // and statements.
  std::mutex mu_;
};

}  // namespace vt::dev
