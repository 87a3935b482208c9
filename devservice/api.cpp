/*
 * Routes a deploy API request through one table to its handler, after the size and token checks
 * that the routes share. Handlers that need a body return a Begin holding a callback, which does
 * the work once the body has been collected; the others answer at once. The claims from the bearer
 * token bound what a handler may touch: sid ties it to one site, and a non-empty aid narrows that
 * to one app. The token exchange mints those claims with the same secret that authorize later
 * verifies them with, so a client calls it first and then creates, checks and publishes releases.
 */
#include "devservice/api.h"

#include <algorithm>
#include <ctime>

#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"
#include "devservice/sitename.h"
#include "devservice/statichost.h"

namespace vt::dev {
namespace {

HttpResponse json(int status, const json::Object& body) { return jsonResponse(status, json::encode(body)); }

// The body's text members, or nullopt when it is not a JSON object.
std::optional<std::map<std::string, std::string>> bodyStrings(const std::string& body,
                                                              std::initializer_list<const char*> names) {
  // No body counts as an object without members, so a bare POST to create a release still works
  // and means the site's root app.
  if (body.empty()) return std::map<std::string, std::string>{};
  auto v = json::parse(body, json::Extent::wholeText);
  if (!v || v->kind != json::Value::Kind::object) return std::nullopt;
  std::map<std::string, std::string> out;
  // A member that is not a string is passed over as if absent. Of duplicates the last string wins:
  // {"appId":"a","appId":"b"} gives b, while {"appId":"a","appId":1} gives a.
  for (const char* n : names)
    for (const auto& m : v->members)
      if (m.name == n && m.value.kind == json::Value::Kind::string) out[n] = m.value.str;
  return out;
}

// Absent and empty look the same to the caller; one that must tell them apart asks the map itself,
// as createApp does with count.
std::string get(const std::map<std::string, std::string>& m, const char* name) {
  const auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}

// Where each request of the API goes, by method and path (or path
// prefix, whose rest the handler gets). Bulk routes take bodies of any
// size; every other body is small and refused before it is read when it
// says it is not. Routes without a bearer token check their own
// credential.
struct Route {
  const char* method;
  std::string_view path;
  bool prefix, bearer, bulk;
  Begin (Api::*handler)(const HttpRequest&, const Claims&, const std::string& rest);
};

}  // namespace

Api::Api(const ServeConfig& config, const std::string& secret, Store& store, Caches& caches, Retention& retention,
         Uploads& uploads, EventLog& events, const PublicURLs& urls)
    : config_(config),
      secret_(secret),
      store_(store),
      caches_(caches),
      retention_(retention),
      uploads_(uploads),
      events_(events),
      urls_(urls) {}

Begin Api::handle(const HttpRequest& req) {
  // A path may have several rows, told apart by method, as /v1/apps does. The final slash matters:
  // /v1/releases/ is a prefix whose rest is an id, while /v1/releases matches as a whole.
  static const Route kRoutes[] = {
      {"PUT", "/v1/uploads/", true, false, true, &Api::upload},
      {"POST", "/v1/oidc/token", false, false, false, &Api::exchange},
      {"POST", "/v1/releases", false, true, false, &Api::createRelease},
      {"GET", "/v1/releases/", true, true, false, &Api::status},
      {"POST", "/v1/publish", false, true, false, &Api::publish},
      {"GET", "/v1/apps", false, true, false, &Api::listApps},
      {"POST", "/v1/apps", false, true, false, &Api::createApp},
      {"DELETE", "/v1/apps/", true, true, false, &Api::deleteApp},
  };
  const std::string& p = req.path;
  const auto matches = [&p](const Route& r) { return r.prefix ? text::hasPrefix(p, r.path) : p == r.path; };
  const Route* route = nullptr;
  // Remembered apart from route so that a known path with the wrong method can be told from an
  // unknown one. GET /v1/releases matches a row by path but not by method: route stays null,
  // bearerPath is true, and the answer is 401 without a valid token and 405 with one.
  bool bearerPath = false;  // a path of the API that takes a bearer token, by some method
  for (const Route& r : kRoutes) {
    if (!matches(r)) continue;
    if (r.method == req.method) route = &r;
    bearerPath = bearerPath || r.bearer;
  }
  const Claims none;
  // Must come before the length check, or an upload over kMaxRequest would get 413.
  if (route != nullptr && route->bulk) return (this->*route->handler)(req, none, p.substr(route->path.size()));
  // Looks just at a declared length: 1048576 bytes pass, 1048577 do not. A body that declares none
  // goes on, and the limit handed to bufferedBody applies as it is read.
  if (req.contentLength && *req.contentLength > kMaxRequest) return answered(413, "request body too large");
  // For a route matched as a whole path the rest is the empty string.
  if (route != nullptr && !route->bearer) return (this->*route->handler)(req, none, p.substr(route->path.size()));
  // A path whose rows all lack a bearer token ends here when the method is wrong, so GET
  // /v1/oidc/token is a 404 and not a 405.
  if (!bearerPath) return answered(text::hasPrefix(p, "/v1/") ? messageResponse(404, "no such endpoint") : notFound());
  HttpResponse refusal;
  // The token is checked before the method is judged, so a caller without a valid one gets 401
  // whichever method it tries.
  const auto claims = authorize(req, refusal);
  if (!claims) return answered(std::move(refusal));
  if (route == nullptr) return answered(405, "method not allowed");
  return (this->*route->handler)(req, *claims, p.substr(route->path.size()));
}

Begin Api::upload(const HttpRequest& req, const Claims&, const std::string& id) { return uploads_.receive(req, id); }

// Fills refusal exactly when it returns nullopt. On success the claims carry the site in canonical
// form, which the handlers rely on when they compare sid with a stored site by plain equality.
std::optional<Claims> Api::authorize(const HttpRequest& req, HttpResponse& refusal) const {
  const std::string auth = req.header("Authorization");
  if (!text::hasPrefix(auth, "Bearer ")) {
    refusal = messageResponse(401, "missing bearer token");
    return std::nullopt;
  }
  // "Bearer " is seven characters long; what follows is the token.
  auto claims = verifyToken(secret_, auth.substr(7));
  if (!claims) {
    refusal = messageResponse(401, claims.error().text());
    return std::nullopt;
  }
  // Tokens minted before sites were kept in one form name them as given.
  auto site = canonicalSite(claims->sid);
  if (!site) {
    refusal = messageResponse(401, "the token's site " + site.error().text());
    return std::nullopt;
  }
  claims->sid = std::move(*site);
  return *claims;
}

Begin Api::createRelease(const HttpRequest&, const Claims& claims, const std::string&) {
  // The callback runs after this method has returned, and the claims belong to a local of handle,
  // so they are captured by value. A reference here would dangle. The Api object itself is held by
  // pointer and must outlive the request.
  return Begin{std::nullopt, bufferedBody(kMaxRequest, [this, claims](std::string body) {
                 const auto fields = bodyStrings(body, {"appId"});
                 if (!fields) return messageResponse(400, "the body is not a JSON object");
                 const std::string asked = get(*fields, "appId");
                 // An app's token may leave appId out or repeat its own app; naming another is
                 // refused. A site's token, with an empty aid, may name any app, and the site
                 // check below then decides.
                 if (!claims.aid.empty() && !asked.empty() && asked != claims.aid)
                   return messageResponse(403, "the token is for another app");
                 const std::string appId = claims.aid.empty() ? asked : claims.aid;
                 std::optional<App> app;
                 // Reached just when neither the token nor the body names an app.
                 if (appId.empty()) {
                   auto root = store_.rootApp(claims.sid);
                   if (!root) return messageResponse(500, root.error().text());
                   app = *root;
                 } else {
                   auto found = store_.app(appId);
                   if (!found) return unreadable(found.error());
                   app = *found;
                 }
                 // An app of another site gets the same answer as one that does not exist, so the
                 // reply does not reveal that the id is in use elsewhere.
                 if (!app || app->site != claims.sid) return messageResponse(404, "no such app " + appId);
                 auto r = store_.createRelease(claims.sid, app->id, randomHex(16), std::time(nullptr));
                 if (!r) return messageResponse(500, r.error().text());
                 json::Object o = json::Object::object();
                 o["releaseId"] = r->id;
                 o["uploadUrl"] = urls_.upload(*r);
                 o["url"] = urls_.release(r->id);
                 return json(201, o);
               })};
}

Begin Api::status(const HttpRequest& req, const Claims& claims, const std::string& id) {
  // The result has two layers: the outer one fails when the store cannot be read, the inner one is
  // empty when there is no such release. The lookups by id in publish and deleteApp follow the
  // same pattern.
  const auto read = store_.release(id);
  if (!read) return answered(unreadable(read.error()));
  const auto& r = *read;
  // A site's token sees its site's releases; an app's token its app's.
  if (!r || r->site != claims.sid || (!claims.aid.empty() && r->app != claims.aid))
    return answered(404, "no such release");
  // appId is an optional cross-check by the caller. It can narrow the answer but not widen it,
  // since the token's own limits were applied above.
  if (const auto asked = req.queryParam("appId"); asked && *asked != r->app)
    return answered(404, "no such release for that app");
  json::Object o = json::Object::object();
  o["releaseId"] = r->id;
  o["status"] = stateName(r->state);
  if (!r->failure.empty()) o["failureReason"] = r->failure;
  return answered(json(200, o));
}

Begin Api::publish(const HttpRequest&, const Claims& claims, const std::string&) {
  return Begin{std::nullopt, bufferedBody(kMaxRequest, [this, claims](std::string body) {
                 const auto fields = bodyStrings(body, {"appId", "releaseId"});
                 if (!fields) return messageResponse(400, "the body is not a JSON object");
                 const auto read = store_.release(get(*fields, "releaseId"));
                 if (!read) return unreadable(read.error());
                 const auto& r = *read;
                 if (!r || r->site != claims.sid || (!claims.aid.empty() && r->app != claims.aid))
                   return messageResponse(404, "no such release");
                 // A published release is accepted too, because publishing it again is how a
                 // rollback is done.
                 if (r->state != ReleaseState::ready && r->state != ReleaseState::published)
                   return messageResponse(409, "release " + r->id + " is " + stateName(r->state) + ", not ready");
                 // Read before store_.publish, which changes what is live; afterwards the previous
                 // release's id could no longer be named in the event.
                 const auto before = store_.app(r->app);
                 if (!before) return unreadable(before.error());
                 const std::string wasLive = *before ? (*before)->live : "";
                 auto done = store_.publish(r->id, std::time(nullptr));
                 if (!done) return messageResponse(500, done.error().text());
                 // The state tested above was read earlier and may have changed since. The store's
                 // own verdict decides, and a false one becomes a conflict, not a server error.
                 if (!*done) return messageResponse(409, "release " + r->id + " is not ready");
                 retention_.prune(r->app);
                 // Read afresh so that the event and the returned URL describe the app as it
                 // stands after the publish.
                 const auto app = store_.app(r->app);
                 if (!app) return unreadable(app.error());
                 if (!*app) return messageResponse(404, "the release's app is gone");
                 const std::string where = text::cat((*app)->site, url::canonicalPath((*app)->path), " (app ",
                                                     (*app)->id, "), live at ", urls_.live(**app));
                 // A release that was live once, put back: a rollback.
                 if (wasLive == r->id) events_.note(text::cat("published ", r->id, " again to ", where));
                 else if (r->state == ReleaseState::published)
                   events_.note(text::cat("rolled back to ", r->id, " (from ", wasLive.empty() ? "nothing" : wasLive,
                                          ") on ", where));
                 else events_.note(text::cat("published ", r->id, " to ", where));
                 json::Object o = json::Object::object();
                 o["url"] = urls_.live(**app);
                 return json(200, o);
               })};
}

Begin Api::listApps(const HttpRequest&, const Claims& claims, const std::string&) {
  json::Object list = json::Object::array();
  const auto apps = caches_.apps(store_, claims.sid);
  if (!apps) return answered(unreadable(apps.error()));
  for (const App& app : *apps) {
    // An app's token sees its own app in the list and no others. With nothing to show, the reply
    // is still a JSON array.
    if (!claims.aid.empty() && app.id != claims.aid) continue;
    json::Object o = json::Object::object();
    o["appId"] = app.id;
    o["pathPrefix"] = app.path;
    o["name"] = app.name;
    list.push_back(o);
  }
  return answered(json(200, list));
}

Begin Api::createApp(const HttpRequest&, const Claims& claims, const std::string&) {
  // Refused before a body callback is set up, so the body is not collected for a request that
  // cannot succeed.
  if (!claims.aid.empty()) return answered(403, "an app's token cannot create apps");
  return Begin{std::nullopt, bufferedBody(kMaxRequest, [this, claims](std::string body) {
                 const auto fields = bodyStrings(body, {"name", "pathPrefix"});
                 if (!fields || !fields->count("pathPrefix")) return messageResponse(400, "pathPrefix is required");
                 const std::string path = get(*fields, "pathPrefix");
                 // The test is for the characters "/.." anywhere, so it turns away "/a/../b" and
                 // also a plain name such as "/..b". The empty test must come first because
                 // path[0] is read next.
                 if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos ||
                     path.find('\0') != std::string::npos)
                   return messageResponse(400, "pathPrefix must be an absolute path");
                 auto app = store_.createApp(claims.sid, path, get(*fields, "name"));
                 if (!app) return messageResponse(500, app.error().text());
                 // An empty result without an error means that the path is taken. The message
                 // shows the canonical form, which may differ from what the caller typed.
                 if (!*app) return messageResponse(409, "an app already serves " + url::canonicalPath(path));
                 json::Object o = json::Object::object();
                 o["appId"] = (*app)->id;
                 o["pathPrefix"] = (*app)->path;
                 return json(201, o);
               })};
}

Begin Api::deleteApp(const HttpRequest&, const Claims& claims, const std::string& id) {
  if (!claims.aid.empty()) return answered(403, "an app's token cannot delete apps");
  const auto read = store_.app(id);
  if (!read) return answered(unreadable(read.error()));
  // Kept from before the deletion: the event below still needs the app's site, path and live
  // release once the store has dropped it.
  const auto& app = *read;
  if (!app || app->site != claims.sid) return answered(404, "no such app");
  // Its content goes down with it: every release, live or not.
  auto releases = store_.deleteApp(id);
  if (!releases) return answered(500, releases.error().text());
  // Handed over without a move, since the size of the list is still read for the event.
  retention_.removeLater(*releases);
  events_.note(text::cat("deleted app ", app->id, " (", app->site, url::canonicalPath(app->path), ") and its ",
                         releases->size(), releases->size() == 1 ? " release" : " releases",
                         app->live.empty() ? "" : text::cat(", ", app->live, " among them, which was live")));
  HttpResponse r;
  r.status = 204;
  return answered(std::move(r));
}

// Takes a form, not JSON, and replies in the OAuth manner, with error and error_description in
// place of the message replies used by the other routes. The parameter and token type names are
// those of OAuth 2.0 Token Exchange.
Begin Api::exchange(const HttpRequest&, const Claims&, const std::string&) {
  return Begin{std::nullopt, bufferedBody(kMaxRequest, [this](std::string body) {
                 const auto form = url::parseQuery(body);
                 // The first field of a name wins, unlike in bodyStrings, and a missing field
                 // reads as empty.
                 auto field = [&form](const std::string& name) {
                   for (const auto& [n, v] : form)
                     if (n == name) return v;
                   return std::string();
                 };
                 auto refuse = [](const std::string& error, const std::string& description) {
                   json::Object o = json::Object::object();
                   o["error"] = error;
                   if (!description.empty()) o["error_description"] = description;
                   return json(400, o);
                 };
                 if (field("grant_type") != "urn:ietf:params:oauth:grant-type:token-exchange")
                   return refuse("unsupported_grant_type", "");
                 if (field("subject_token_type") != "urn:ietf:params:oauth:token-type:id_token")
                   return refuse("invalid_request", "subject_token_type must be an id_token");
                 const std::string subject = field("subject_token");
                 // A compact JWT is three parts joined by dots, so a.b.c has the right shape and
                 // a.b does not.
                 if (std::count(subject.begin(), subject.end(), '.') != 2)
                   return refuse("invalid_grant", "the subject token is not a JWT");
                 // A configured refusal comes after the checks of the form, so a malformed request
                 // still gets its own error and just a well-formed one meets the configured one.
                 if (!config_.refuseError.empty()) return refuse(config_.refuseError, config_.refuseDescription);
                 auto site = canonicalSite(field("site_host").empty() ? "default" : field("site_host"));
                 if (!site) return refuse("invalid_request", "site_host " + site.error().text());
                 // No aid is set, so the token is meant for the whole site and not for one app.
                 Claims c;
                 c.url = urls_.endpoint();
                 c.tid = "dev-workspace";
                 c.sid = std::move(*site);
                 c.trust = field("trust_id").empty() ? "dev-trust" : field("trust_id");
                 json::Object o = json::Object::object();
                 o["access_token"] = mintToken(secret_, c);
                 o["token_type"] = "Bearer";
                 o["issued_token_type"] = "urn:ietf:params:oauth:token-type:access_token";
                 o["expires_in"] = kTokenLifetime;
                 return json(200, o);
               })};
}

}  // namespace vt::dev
