#pragma once
// The deploy API the stand-in speaks, as the real service does: releases,
// their upload and status, publishing, apps, and the OIDC token exchange.
#include <optional>
#include <string>

#include "devservice/caches.h"
#include "devservice/config.h"
#include "devservice/logs.h"
#include "devservice/replies.h"
#include "devservice/retention.h"
#include "devservice/server.h"
#include "devservice/store.h"
#include "devservice/tokens.h"
#include "devservice/upload.h"
#include "devservice/urls.h"

namespace vt::dev {

/// Every request body but an upload's is JSON or a form, read into memory.
inline constexpr uint64_t kMaxRequest = uint64_t{1} << 20;

class Api {
 public:
  Api(const ServeConfig& config, const std::string& secret, Store& store, Caches& caches, Retention& retention,
      Uploads& uploads, EventLog& events, const PublicURLs& urls);

  /// Answers any request that is not for a site or a release: by its
  /// route, or 404, 405, 401 or 413 as the route table says.
  Begin handle(const HttpRequest& req);

  // The routes' handlers: the request, the caller's claims (none for a
  // route that checks its own credential) and the path past the route's
  // prefix.
  Begin upload(const HttpRequest& req, const Claims& claims, const std::string& id);
  Begin exchange(const HttpRequest& req, const Claims& claims, const std::string& rest);
  Begin createRelease(const HttpRequest& req, const Claims& claims, const std::string& rest);
  Begin status(const HttpRequest& req, const Claims& claims, const std::string& id);
  Begin publish(const HttpRequest& req, const Claims& claims, const std::string& rest);
  Begin listApps(const HttpRequest& req, const Claims& claims, const std::string& rest);
  Begin createApp(const HttpRequest& req, const Claims& claims, const std::string& rest);
  Begin deleteApp(const HttpRequest& req, const Claims& claims, const std::string& id);

 private:
  /// The caller's claims, or the 401 to answer with.
  std::optional<Claims> authorize(const HttpRequest& req, HttpResponse& refusal) const;

  const ServeConfig& config_;
  const std::string& secret_;
  Store& store_;
  Caches& caches_;
  Retention& retention_;
  Uploads& uploads_;
  EventLog& events_;
  const PublicURLs& urls_;
};

}  // namespace vt::dev
