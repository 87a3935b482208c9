#pragma once
// vt-devservice: a local stand-in for the deploy service. It speaks the
// service's side of every exchange vt-deploy makes (releases, upload,
// status, publish, apps, the OIDC token exchange) and serves what it
// publishes, so the tool and a pipeline can be tried on one machine.
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/error.h"
#include "devservice/caches.h"
#include "devservice/config.h"
#include "devservice/datadir.h"
#include "devservice/logs.h"
#include "devservice/retention.h"
#include "devservice/server.h"
#include "devservice/statichost.h"
#include "devservice/store.h"
#include "devservice/tokens.h"
#include "devservice/upload.h"

namespace vt::dev {

/// Every other request body is JSON or a form, read into memory.
inline constexpr uint64_t kMaxRequest = uint64_t{1} << 20;

class Service {
 public:
  /// Opens the records in the data folder and clears what a stop or crash
  /// left half done.
  [[nodiscard]] static Result<std::unique_ptr<Service>> open(ServeConfig config, std::string secret);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// The origin in upload URLs, and in live URLs under /s/: the listening
  /// address unless a public URL (behind a proxy or TLS front) was
  /// configured. With `sitePort` (a service a browser on this machine
  /// reaches as localhost, by plain HTTP), live URLs are each site's own
  /// origin instead, http://<site>.localhost:<sitePort>/, where absolute
  /// paths work as on the real service; a release's is
  /// http://<release>.r.localhost:<sitePort>/.
  void setPublicBase(std::string base, std::optional<int> sitePort = std::nullopt);
  /// Answers a request whose headers are in.
  Begin handle(const HttpRequest& req);
  /// The service's log of what changed what is served.
  EventLog& events() { return events_; }

 private:
  Service(ServeConfig config, std::string secret, std::unique_ptr<Store> store);

  Begin createRelease(const HttpRequest& req, const Claims& claims);
  Begin status(const HttpRequest& req, const Claims& claims, const std::string& id);
  Begin publish(const HttpRequest& req, const Claims& claims);
  Begin listApps(const Claims& claims);
  Begin createApp(const HttpRequest& req, const Claims& claims);
  Begin deleteApp(const Claims& claims, const std::string& id);
  Begin exchange(const HttpRequest& req);
  HttpResponse serveSite(const HttpRequest& req, const std::string& rest);
  /// The service's own page: its sites and apps, what each has live and
  /// where, and each app's last few releases with their status; HTML, or
  /// JSON for a client that asks for it. Nothing secret.
  HttpResponse overview(const HttpRequest& req);
  HttpResponse serveRelease(const HttpRequest& req, const std::string& id, const std::string& inner);

  /// A site or a release at an origin of its own, named by the request's
  /// Host: "<release>.r.localhost", or a site that has apps here as
  /// "<site>.localhost" or by its own name (a hosts-file entry, a front
  /// that passes the Host on), any port. Addresses, "localhost" and the
  /// public URL's host are the service's own. Nothing else is read from
  /// the Host.
  struct Origin {
    std::string name;
    bool release = false;
  };
  std::optional<Origin> originOf(const HttpRequest& req);
  /// The caller's claims, or the 401 to answer with.
  std::optional<Claims> authorize(const HttpRequest& req, HttpResponse& refusal) const;
  std::string liveURL(const App& app) const;
  std::string releaseURL(const std::string& id) const;
  /// The site's apps, as the caches keep them.
  Result<std::vector<App>> appsOf(const std::string& site);
  /// Answers for `inner` of release `id`, dated by `freshness`.
  HttpResponse serve(const HttpRequest& req, const std::string& id, const std::string& inner,
                     const std::function<Freshness(const ReleaseFiles&)>& freshness);

  /// Logs, once for each release, why it cannot be served.
  void noteTrouble(const std::string& id, const std::string& why);

  ServeConfig config_;
  std::string secret_;
  EventLog events_{std::cerr};
  std::mutex troubleMu_;
  std::set<std::string> troubled_;
  DataDir dir_;
  std::unique_ptr<Store> store_;
  std::string publicBase_, basePath_, ownHost_;
  std::optional<int> sitePort_;
  Caches caches_;
  Retention retention_;
  Uploads uploads_;
};

}  // namespace vt::dev
