#include "devservice/service.h"

#include <algorithm>
#include <ctime>
#include <iostream>

#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"
#include "devservice/releasefiles.h"
#include "devservice/sitename.h"
#include "devservice/statichost.h"

namespace vt::dev {
namespace {

Begin answer(HttpResponse r) { return Begin{std::move(r), nullptr}; }
Begin answer(int status, const std::string& message) { return answer(messageResponse(status, message)); }

HttpResponse json(int status, const json::Object& body) { return jsonResponse(status, json::encode(body)); }

// A read of the records that failed: the service cannot say what is there,
// which is never "nothing".
HttpResponse unreadable(const Error& e) {
  HttpResponse r = messageResponse(503, "the records cannot be read now: " + e.text());
  r.headers.emplace_back("Retry-After", "5");
  return r;
}

// The body's text members, or nullopt when it is not a JSON object.
std::optional<std::map<std::string, std::string>> bodyStrings(const std::string& body,
                                                              std::initializer_list<const char*> names) {
  if (body.empty()) return std::map<std::string, std::string>{};
  auto v = json::parse(body, json::Extent::wholeText);
  if (!v || v->kind != json::Value::Kind::object) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const char* n : names)
    for (const auto& m : v->members)
      if (m.name == n && m.value.kind == json::Value::Kind::string) out[n] = m.value.str;
  return out;
}

std::string get(const std::map<std::string, std::string>& m, const char* name) {
  const auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

Result<std::unique_ptr<Service>> Service::open(ServeConfig config, std::string secret) {
  auto store = Store::open(config.dataDir + "/vt-devservice.db");
  if (!store) return failed(store.error());
  if (auto s = Retention::recover(**store, DataDir(config.dataDir)); !s) return failed(s.error());
  std::unique_ptr<Service> service(new Service(std::move(config), std::move(secret), std::move(*store)));
  // Releases that can go live are checked whole once, so that one cut
  // short while the service was down is named at once.
  auto ids = service->store_->releaseIds();
  if (!ids) return failed(ids.error());
  for (const std::string& id : *ids) {
    auto r = service->store_->release(id);
    if (!r) return failed(r.error());
    if (!*r || ((*r)->state != ReleaseState::ready && (*r)->state != ReleaseState::published)) continue;
    if (auto files = ReleaseFiles::open(service->dir_.release(id), id); !files)
      service->noteTrouble(id, files.error().text());
  }
  return service;
}

void Service::noteTrouble(const std::string& id, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(troubleMu_);
    if (!troubled_.insert(id).second) return;
  }
  events_.note(why);
}

Service::Service(ServeConfig config, std::string secret, std::unique_ptr<Store> store)
    : config_(std::move(config)),
      secret_(std::move(secret)),
      dir_(config_.dataDir),
      store_(std::move(store)),
      retention_(*store_, caches_, dir_, config_.keptReleases, std::chrono::seconds(config_.unusedLifetime)),
      uploads_(*store_, retention_, dir_, events_, config_.maxUploads) {
  store_->setOnAppsChanged([this](const std::string& site) { caches_.appsChanged(site); });
}

Service::~Service() = default;

void Service::setPublicBase(std::string base, std::optional<int> sitePort) {
  publicBase_ = std::move(base);
  sitePort_ = sitePort;
  const auto u = url::parse(publicBase_);
  basePath_ = u ? text::trimTrailingSlashes(u->rawPath) : "";
  ownHost_ = u ? text::toLower(u->hostname()) : "";
}

std::string Service::liveURL(const App& app) const {
  const std::string path = url::canonicalPath(app.path);
  const std::string folder = path == "/" ? "/" : path + "/";
  // Each segment encoded, so the URL leads back to this app whatever its
  // path holds. A site named like an address has no origin of its own
  // (an address is the service's own Host).
  if (sitePort_ && app.site.find_first_not_of("0123456789.") != std::string::npos)
    return text::cat("http://", app.site, ".localhost:", std::to_string(*sitePort_), url::encodePath(folder));
  return publicBase_ + "/s/" + url::encodePath(app.site + folder);
}

std::string Service::releaseURL(const std::string& id) const {
  if (sitePort_) return text::cat("http://", id, ".r.localhost:", std::to_string(*sitePort_), "/");
  return publicBase_ + "/r/" + id + "/";
}

Result<std::vector<App>> Service::appsOf(const std::string& site) {
  return caches_.apps(site, [this, &site] { return store_->apps(site); });
}

std::optional<Claims> Service::authorize(const HttpRequest& req, HttpResponse& refusal) const {
  const std::string auth = req.header("Authorization");
  if (!text::hasPrefix(auth, "Bearer ")) {
    refusal = messageResponse(401, "missing bearer token");
    return std::nullopt;
  }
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

std::optional<Service::Origin> Service::originOf(const HttpRequest& req) {
  std::string host = text::toLower(text::trim(req.header("Host")));
  // Without its port; an IPv6 address in brackets is the service's own.
  if (host.empty() || host.front() == '[') return std::nullopt;
  if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host == ownHost_) return std::nullopt;
  if (text::hasSuffix(host, ".r.localhost")) return Origin{host.substr(0, host.size() - 12), true};
  // "<site>.localhost", a front that passes the site's own name on, or a
  // hosts-file entry: a name that is a site here. An address, or any other
  // name, is the service's own.
  if (text::hasSuffix(host, ".localhost")) host.resize(host.size() - 10);
  auto site = canonicalSite(host);
  if (!site || site->find_first_not_of("0123456789.") == std::string::npos) return std::nullopt;
  const auto apps = appsOf(*site);
  if (!apps || apps->empty()) return std::nullopt;
  return Origin{*site, false};
}

Begin Service::handle(const HttpRequest& req) {
  // Bodies are taken as they are sent: a compressed one would cost memory
  // or disk out of all proportion to what arrives.
  if (const std::string enc = text::toLower(text::trim(req.header("Content-Encoding"))); !enc.empty() && enc != "identity")
    return answer(415, "request bodies are not decoded; send them without Content-Encoding");
  const std::string& p = req.path;
  const bool read = req.method == "GET" || req.method == "HEAD";
  // A site, or a release, at an origin of its own: its paths are the
  // site's, from "/", as on the real service. The API's paths stay the
  // API's whatever the Host, so a front that passes its own name on
  // reaches it.
  if (read && !text::hasPrefix(p, "/v1/")) {
    if (const auto origin = originOf(req)) {
      if (origin->release) return answer(serveRelease(req, origin->name, p));
      return answer(serveSite(req, origin->name + p));
    }
  }
  if (read && p == "/") return answer(overview(req));
  if (read && text::hasPrefix(p, "/s/")) return answer(serveSite(req, p.substr(3)));
  if (read && text::hasPrefix(p, "/r/")) {
    const std::string rest = p.substr(3);
    const auto slash = rest.find('/');
    return answer(serveRelease(req, rest.substr(0, slash), slash == std::string::npos ? "" : rest.substr(slash)));
  }
  if (req.method == "PUT" && text::hasPrefix(p, "/v1/uploads/")) return uploads_.receive(req, p.substr(12));
  // Every other request is small, and refused before its body is read when
  // it says it is not.
  if (req.contentLength && *req.contentLength > kMaxRequest) return answer(413, "request body too large");
  if (req.method == "POST" && p == "/v1/oidc/token") return exchange(req);
  HttpResponse refusal;
  const bool api = p == "/v1/releases" || text::hasPrefix(p, "/v1/releases/") || p == "/v1/publish" || p == "/v1/apps" ||
                   text::hasPrefix(p, "/v1/apps/");
  if (!api) return answer(p.rfind("/v1/", 0) == 0 ? messageResponse(404, "no such endpoint") : notFound());
  const auto claims = authorize(req, refusal);
  if (!claims) return answer(std::move(refusal));
  if (req.method == "POST" && p == "/v1/releases") return createRelease(req, *claims);
  if (req.method == "GET" && text::hasPrefix(p, "/v1/releases/")) return status(req, *claims, p.substr(13));
  if (req.method == "POST" && p == "/v1/publish") return publish(req, *claims);
  if (req.method == "GET" && p == "/v1/apps") return listApps(*claims);
  if (req.method == "POST" && p == "/v1/apps") return createApp(req, *claims);
  if (req.method == "DELETE" && text::hasPrefix(p, "/v1/apps/")) return deleteApp(*claims, p.substr(9));
  return answer(405, "method not allowed");
}

Begin Service::createRelease(const HttpRequest&, const Claims& claims) {
  return Begin{std::nullopt, bufferedBody(kMaxRequest, [this, claims](std::string body) {
                 const auto fields = bodyStrings(body, {"appId"});
                 if (!fields) return messageResponse(400, "the body is not a JSON object");
                 const std::string asked = get(*fields, "appId");
                 if (!claims.aid.empty() && !asked.empty() && asked != claims.aid)
                   return messageResponse(403, "the token is for another app");
                 const std::string appId = claims.aid.empty() ? asked : claims.aid;
                 std::optional<App> app;
                 if (appId.empty()) {
                   auto root = store_->rootApp(claims.sid);
                   if (!root) return messageResponse(500, root.error().text());
                   app = *root;
                 } else {
                   auto found = store_->app(appId);
                   if (!found) return unreadable(found.error());
                   app = *found;
                 }
                 if (!app || app->site != claims.sid) return messageResponse(404, "no such app " + appId);
                 auto r = store_->createRelease(claims.sid, app->id, randomHex(16), std::time(nullptr));
                 if (!r) return messageResponse(500, r.error().text());
                 json::Object o = json::Object::object();
                 o["releaseId"] = r->id;
                 o["uploadUrl"] = publicBase_ + "/v1/uploads/" + r->id + "?key=" + r->uploadKey;
                 o["url"] = releaseURL(r->id);
                 return json(201, o);
               })};
}

Begin Service::status(const HttpRequest& req, const Claims& claims, const std::string& id) {
  const auto read = store_->release(id);
  if (!read) return answer(unreadable(read.error()));
  const auto& r = *read;
  // A site's token sees its site's releases; an app's token its app's.
  if (!r || r->site != claims.sid || (!claims.aid.empty() && r->app != claims.aid))
    return answer(404, "no such release");
  if (const auto asked = req.queryParam("appId"); asked && *asked != r->app)
    return answer(404, "no such release for that app");
  json::Object o = json::Object::object();
  o["releaseId"] = r->id;
  o["status"] = stateName(r->state);
  if (!r->failure.empty()) o["failureReason"] = r->failure;
  return answer(json(200, o));
}

Begin Service::publish(const HttpRequest&, const Claims& claims) {
  return Begin{std::nullopt, bufferedBody(kMaxRequest, [this, claims](std::string body) {
                 const auto fields = bodyStrings(body, {"appId", "releaseId"});
                 if (!fields) return messageResponse(400, "the body is not a JSON object");
                 const auto read = store_->release(get(*fields, "releaseId"));
                 if (!read) return unreadable(read.error());
                 const auto& r = *read;
                 if (!r || r->site != claims.sid || (!claims.aid.empty() && r->app != claims.aid))
                   return messageResponse(404, "no such release");
                 if (r->state != ReleaseState::ready && r->state != ReleaseState::published)
                   return messageResponse(409, "release " + r->id + " is " + stateName(r->state) + ", not ready");
                 const auto before = store_->app(r->app);
                 if (!before) return unreadable(before.error());
                 const std::string wasLive = *before ? (*before)->live : "";
                 auto done = store_->publish(r->id, std::time(nullptr));
                 if (!done) return messageResponse(500, done.error().text());
                 if (!*done) return messageResponse(409, "release " + r->id + " is not ready");
                 retention_.pruneLater(r->app);
                 const auto app = store_->app(r->app);
                 if (!app) return unreadable(app.error());
                 if (!*app) return messageResponse(404, "the release's app is gone");
                 const std::string where = text::cat((*app)->site, url::canonicalPath((*app)->path), " (app ",
                                                     (*app)->id, "), live at ", liveURL(**app));
                 // A release that was live once, put back: a rollback.
                 if (wasLive == r->id) events_.note(text::cat("published ", r->id, " again to ", where));
                 else if (r->state == ReleaseState::published)
                   events_.note(text::cat("rolled back to ", r->id, " (from ", wasLive.empty() ? "nothing" : wasLive,
                                          ") on ", where));
                 else events_.note(text::cat("published ", r->id, " to ", where));
                 json::Object o = json::Object::object();
                 o["url"] = liveURL(**app);
                 return json(200, o);
               })};
}

Begin Service::listApps(const Claims& claims) {
  json::Object list = json::Object::array();
  const auto apps = appsOf(claims.sid);
  if (!apps) return answer(unreadable(apps.error()));
  for (const App& app : *apps) {
    if (!claims.aid.empty() && app.id != claims.aid) continue;
    json::Object o = json::Object::object();
    o["appId"] = app.id;
    o["pathPrefix"] = app.path;
    o["name"] = app.name;
    list.push_back(o);
  }
  return answer(json(200, list));
}

Begin Service::createApp(const HttpRequest&, const Claims& claims) {
  if (!claims.aid.empty()) return answer(403, "an app's token cannot create apps");
  return Begin{std::nullopt, bufferedBody(kMaxRequest, [this, claims](std::string body) {
                 const auto fields = bodyStrings(body, {"name", "pathPrefix"});
                 if (!fields || !fields->count("pathPrefix")) return messageResponse(400, "pathPrefix is required");
                 const std::string path = get(*fields, "pathPrefix");
                 if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos ||
                     path.find('\0') != std::string::npos)
                   return messageResponse(400, "pathPrefix must be an absolute path");
                 auto app = store_->createApp(claims.sid, path, get(*fields, "name"));
                 if (!app) return messageResponse(500, app.error().text());
                 if (!*app) return messageResponse(409, "an app already serves " + url::canonicalPath(path));
                 json::Object o = json::Object::object();
                 o["appId"] = (*app)->id;
                 o["pathPrefix"] = (*app)->path;
                 return json(201, o);
               })};
}

Begin Service::deleteApp(const Claims& claims, const std::string& id) {
  if (!claims.aid.empty()) return answer(403, "an app's token cannot delete apps");
  const auto read = store_->app(id);
  if (!read) return answer(unreadable(read.error()));
  const auto& app = *read;
  if (!app || app->site != claims.sid) return answer(404, "no such app");
  // Its content goes down with it: every release, live or not.
  auto releases = store_->deleteApp(id);
  if (!releases) return answer(500, releases.error().text());
  retention_.removeLater(*releases);
  events_.note(text::cat("deleted app ", app->id, " (", app->site, url::canonicalPath(app->path), ") and its ",
                         releases->size(), releases->size() == 1 ? " release" : " releases",
                         app->live.empty() ? "" : text::cat(", ", app->live, " among them, which was live")));
  HttpResponse r;
  r.status = 204;
  return answer(std::move(r));
}

Begin Service::exchange(const HttpRequest&) {
  return Begin{std::nullopt, bufferedBody(kMaxRequest, [this](std::string body) {
                 const auto form = url::parseQuery(body);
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
                 if (std::count(subject.begin(), subject.end(), '.') != 2)
                   return refuse("invalid_grant", "the subject token is not a JWT");
                 if (!config_.refuseError.empty()) return refuse(config_.refuseError, config_.refuseDescription);
                 auto site = canonicalSite(field("site_host").empty() ? "default" : field("site_host"));
                 if (!site) return refuse("invalid_request", "site_host " + site.error().text());
                 Claims c;
                 c.url = publicBase_ + "/v1/releases";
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

namespace {

// A live URL's content changes with every publish: caches keep it but ask
// every time (the ETag makes asking cheap). A release's URL never changes.
constexpr const char* kLiveContent = "no-cache";
constexpr const char* kReleaseContent = "public, max-age=31536000, immutable";

// Every answer of a URL says how it may be cached; one that says nothing of
// its own (a 404, a refusal) is asked for again.
HttpResponse withCacheControl(HttpResponse r) {
  for (const auto& [name, value] : r.headers)
    if (name == "Cache-Control") return r;
  r.headers.emplace_back("Cache-Control", kLiveContent);
  return r;
}

}  // namespace

namespace {

// Text fit to stand in HTML, in an element or an attribute.
std::string escapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Releases of each app the page lists.
constexpr size_t kReleasesShown = 5;

}  // namespace

HttpResponse Service::overview(const HttpRequest& req) {
  auto apps = store_->allApps();
  if (!apps) return withCacheControl(unreadable(apps.error()));
  json::Object sites = json::Object::array();
  std::string html =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>vt-devservice</title>"
      "<style>body{font-family:sans-serif;margin:2em}td,th{padding:.2em .8em;text-align:left}"
      ".failed{color:#a00}</style></head><body><h1>vt-devservice</h1>";
  if (apps->empty()) html += "<p>Nothing is published yet. Deploy with a token from <code>vt-devservice token</code>.</p>";
  std::string site;
  json::Object siteApps = json::Object::array();
  const auto closeSite = [&] {
    if (site.empty()) return;
    json::Object s = json::Object::object();
    s["site"] = site;
    s["apps"] = std::move(siteApps);
    sites.push_back(std::move(s));
    siteApps = json::Object::array();
  };
  for (const App& app : *apps) {
    if (app.site != site) {
      closeSite();
      site = app.site;
      html += "<h2>" + escapeHtml(site) + "</h2>";
    }
    auto releases = store_->recentReleases(app.id, kReleasesShown);
    if (!releases) return withCacheControl(unreadable(releases.error()));
    const std::string live = app.live.empty() ? "" : liveURL(app);
    json::Object a = json::Object::object();
    a["appId"] = app.id;
    a["path"] = app.path;
    a["live"] = app.live;
    a["url"] = live;
    json::Object list = json::Object::array();
    html += "<h3>" + escapeHtml(app.path) + " <small>(" + escapeHtml(app.id) + ")</small></h3><p>";
    html += live.empty() ? std::string("Nothing live.")
                         : "Live: <a href=\"" + escapeHtml(live) + "\">" + escapeHtml(live) + "</a> (" +
                               escapeHtml(app.live) + ")";
    html += "</p><table><tr><th>release</th><th>status</th><th>reason</th></tr>";
    for (const Release& r : *releases) {
      json::Object o = json::Object::object();
      o["releaseId"] = r.id;
      o["status"] = stateName(r.state);
      if (!r.failure.empty()) o["failureReason"] = r.failure;
      list.push_back(std::move(o));
      html += std::string("<tr") + (r.state == ReleaseState::failed ? " class=\"failed\"" : "") + "><td>" +
              escapeHtml(r.id) + "</td><td>" + stateName(r.state) + "</td><td>" + escapeHtml(r.failure) +
              "</td></tr>";
    }
    html += "</table>";
    a["releases"] = std::move(list);
    siteApps.push_back(std::move(a));
  }
  closeSite();
  html += "</body></html>\n";
  if (text::toLower(req.header("Accept")).find("application/json") != std::string::npos) {
    json::Object o = json::Object::object();
    o["sites"] = std::move(sites);
    return withCacheControl(json(200, o));
  }
  HttpResponse r;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(html);
  return withCacheControl(std::move(r));
}

HttpResponse Service::serveSite(const HttpRequest& req, const std::string& rest) {
  // /s/<site>/<path>: the live release of the app with the longest path
  // prefix that holds <path>. /s/<site> alone is the site root's folder.
  if (badServePath(rest)) return withCacheControl(messageResponse(400, "bad path"));
  const auto slash = rest.find('/');
  const auto site = canonicalSite(rest.substr(0, slash));
  if (!site) return withCacheControl(notFound());
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  const App* best = nullptr;
  const auto apps = appsOf(*site);
  if (!apps) return withCacheControl(unreadable(apps.error()));
  for (const App& app : *apps) {
    if (app.live.empty()) continue;
    const std::string prefix = url::canonicalPath(app.path);
    const bool under = prefix == "/" || path == prefix || text::hasPrefix(path, prefix + "/");
    if (under && (best == nullptr || prefix.size() > url::canonicalPath(best->path).size())) best = &app;
  }
  if (best == nullptr) return withCacheControl(notFound());
  const std::string prefix = url::canonicalPath(best->path);
  // The app's root without its slash is a folder like any other.
  const std::string inner = prefix == "/" ? path : path.substr(prefix.size());
  return withCacheControl(serve(req, best->live, inner, [best](const ReleaseFiles& files) {
    return Freshness{best->liveSince != 0 ? static_cast<time_t>(best->liveSince) : files.stored(), kLiveContent};
  }));
}

HttpResponse Service::serveRelease(const HttpRequest& req, const std::string& id, const std::string& inner) {
  if (badServePath(inner)) return withCacheControl(messageResponse(400, "bad path"));
  const auto read = store_->release(id);
  if (!read) return withCacheControl(unreadable(read.error()));
  const auto& r = *read;
  if (!r || (r->state != ReleaseState::ready && r->state != ReleaseState::published))
    return withCacheControl(notFound());
  return withCacheControl(serve(req, id, inner, [](const ReleaseFiles& files) {
    return Freshness{files.stored(), kReleaseContent};
  }));
}

HttpResponse Service::serve(const HttpRequest& req, const std::string& id, const std::string& inner,
                            const std::function<Freshness(const ReleaseFiles&)>& freshness) {
  const auto files = caches_.release(id, [this, &id] { return ReleaseFiles::open(dir_.release(id), id); });
  if (!files) {
    // Deleted meanwhile, with its app: nothing is published here now.
    const auto read = store_->release(id);
    if (!read) return unreadable(read.error());
    if (!*read) return notFound();
    // Damaged, or its files cannot be opened: said as the release's, and
    // logged for the operator once, with what the system said.
    noteTrouble(id, files.error().text());
    const std::string& why = files.error().text();
    return messageResponse(503, text::hasPrefix(why, "release " + id + " is damaged") ? why : "cannot open release " + id);
  }
  return serveFile(**files, caches_.inflated(), inner, req, basePath_, freshness(**files), std::time(nullptr),
                   config_.spaFallback);
}

}  // namespace vt::dev
