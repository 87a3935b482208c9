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
};

/// The claims of a token this service mints.
struct Claims {
  std::string url, tid, sid, aid, trust;
  long long exp = 0;
};

/// Loads the signing secret from the data folder, creating it (mode 0600)
/// on first use. There is no built-in key.
[[nodiscard]] Result<std::string> loadSecret(const std::string& dataDir);

/// An HS256 JWT carrying `claims`.
std::string mintToken(const std::string& secret, const Claims& claims);
/// The claims of a token signed with `secret` that has not expired.
[[nodiscard]] Result<Claims> verifyToken(const std::string& secret, const std::string& token);

class Service {
 public:
  Service(Config config, std::string secret);
  ~Service();
  void install(httplib::Server& server);
  const Config& config() const { return config_; }
  void setPublicBase(std::string base) { config_.publicBase = std::move(base); }

 private:
  struct App {
    std::string id, site, pathPrefix, name, liveRelease;
  };
  struct Release {
    std::string id, site, appId, uploadKey, failureReason;
    std::string status = "created";  // created, extracting, ready, failed, published
    std::string dir;
  };

  void handleCreateRelease(const httplib::Request&, httplib::Response&);
  void handleUpload(const httplib::Request&, httplib::Response&);
  void handleStatus(const httplib::Request&, httplib::Response&);
  void handlePublish(const httplib::Request&, httplib::Response&);
  void handleListApps(const httplib::Request&, httplib::Response&);
  void handleCreateApp(const httplib::Request&, httplib::Response&);
  void handleDeleteApp(const httplib::Request&, httplib::Response&);
  void handleExchange(const httplib::Request&, httplib::Response&);
  void handleServe(const httplib::Request&, httplib::Response&);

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
};

}  // namespace vt::dev
