#pragma once
// The stand-in as a static host: each site at its own origin (or under
// /s/<site>/), each checked release at its own (or under /r/<release>/),
// and an overview of what it holds at its own root.
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "devservice/caches.h"
#include "devservice/config.h"
#include "devservice/datadir.h"
#include "devservice/logs.h"
#include "devservice/replies.h"
#include "devservice/server.h"
#include "devservice/statichost.h"
#include "devservice/store.h"
#include "devservice/urls.h"

namespace vt::dev {

class Sites {
 public:
  Sites(const ServeConfig& config, Store& store, Caches& caches, const DataDir& dir, EventLog& events,
        const PublicURLs& urls);

  /// Answers a GET or HEAD for a site, a release or the overview; nothing
  /// for any other request.
  std::optional<HttpResponse> handle(const HttpRequest& req);
  /// Logs, once for each release, why it cannot be served.
  void noteTrouble(const std::string& id, const std::string& why);

 private:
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
  /// "<site>/<path>": the live release of the app with the longest path
  /// prefix that holds <path>.
  HttpResponse serveSite(const HttpRequest& req, const std::string& rest);
  /// "<release>/<path>".
  HttpResponse releaseAt(const HttpRequest& req, const std::string& rest);
  HttpResponse serveRelease(const HttpRequest& req, const std::string& id, const std::string& inner);
  /// The service's own page: its sites and apps, what each has live and
  /// where, and each app's last few releases with their status; HTML, or
  /// JSON for a client that asks for it. Nothing secret.
  HttpResponse overview(const HttpRequest& req);
  /// Answers for `inner` of release `id`, dated by `freshness`.
  HttpResponse serve(const HttpRequest& req, const std::string& id, const std::string& inner,
                     const std::function<Freshness(const ReleaseFiles&)>& freshness);

  const ServeConfig& config_;
  Store& store_;
  Caches& caches_;
  const DataDir& dir_;
  EventLog& events_;
  const PublicURLs& urls_;
  std::mutex troubleMu_;
  std::set<std::string> troubled_;
};

}  // namespace vt::dev
