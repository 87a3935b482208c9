#pragma once
// vt-devservice: a local stand-in for the deploy service. It speaks the
// service's side of every exchange vt-deploy makes (releases, upload,
// status, publish, apps, the OIDC token exchange) and serves what it
// publishes, so the tool and a pipeline can be tried on one machine.
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deployer/errors.h"

namespace vt::dev {

struct Config {
  std::string dataDir;      ///< holds the signing secret and the releases
  std::string publicBase;   ///< e.g. http://127.0.0.1:8787, set once listening
  std::string refuseError;  ///< when set, the token exchange refuses with it
  std::string refuseDescription;
  /// Uploads extracted at once; more are answered 503 with Retry-After.
  int maxConcurrentUploads = 4;
  /// Releases kept per app besides the live one; older ones are deleted.
  size_t keptReleases = 5;
};

/// How long a token minted without an explicit lifetime lives.
inline constexpr long long kTokenLifetime = 15 * 60;

/// The media type a static host gives a file, by its extension.
std::string contentTypeFor(std::string_view path);

/// The claims of a token this service mints.
struct Claims {
  std::string url, tid, sid, aid, trust;
  long long exp = 0;
};

/// Loads the signing secret from the data folder, creating it (mode 0600)
/// on first use. There is no built-in key.
[[nodiscard]] Result<std::string> loadSecret(const std::string& dataDir);

/// An HS256 JWT carrying `claims`; `exp` defaults to kTokenLifetime from now.
std::string mintToken(const std::string& secret, const Claims& claims);
/// The claims of a token signed with `secret` that has not expired.
[[nodiscard]] Result<Claims> verifyToken(const std::string& secret, const std::string& token);

class Service {
 public:
  Service(Config config, std::string secret);
  ~Service();
  void install(httplib::Server& server);
  /// The origin in upload and live URLs; the listening address unless a
  /// public URL (behind a proxy or TLS front) was configured.
  void setPublicBase(std::string base) { config_.publicBase = std::move(base); }

 private:
  struct App {
    std::string id, site, pathPrefix, name, liveRelease;
  };
  struct Release {
    std::string id, site, appId, uploadKey, failureReason;
    std::string status = "created";  // created, extracting, ready, failed, published
    std::string dir;
    uint64_t seq = 0;  // creation order
  };

  void handleCreateRelease(const httplib::Request&, httplib::Response&);
  void handleUpload(const httplib::Request&, httplib::Response&, const httplib::ContentReader&);
  void handleStatus(const httplib::Request&, httplib::Response&);
  void handlePublish(const httplib::Request&, httplib::Response&);
  void handleListApps(const httplib::Request&, httplib::Response&);
  void handleCreateApp(const httplib::Request&, httplib::Response&);
  void handleDeleteApp(const httplib::Request&, httplib::Response&);
  void handleExchange(const httplib::Request&, httplib::Response&);
  void handleServe(const httplib::Request&, httplib::Response&);
  void handleServeRelease(const httplib::Request&, httplib::Response&);
  /// Serves `inner` (a path starting with "/") from a release folder.
  void serveFile(const std::string& dir, const std::string& inner, const httplib::Request&, httplib::Response&);
  /// Ends an upload: the release is ready, or failed with the reason.
  void finishUpload(const std::string& id, const Status& extracted);
  /// Deletes an app's releases beyond the live one and the newest kept.
  void pruneReleases(const std::string& appId);

  /// The caller's claims, or an error reply already written.
  std::optional<Claims> authorize(const httplib::Request&, httplib::Response&);
  App* appFor(const std::string& site, const std::string& appId);
  App& rootApp(const std::string& site);
  std::string liveURL(const App& app) const;
  std::string newId(const char* prefix);

  Config config_;
  std::string secret_;
  std::mutex mu_;
  std::map<std::string, App> apps_;  // by id
  std::map<std::string, Release> releases_;  // by id
  uint64_t nextSeq_ = 0;
  int uploading_ = 0;
};

}  // namespace vt::dev
