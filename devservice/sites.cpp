#include "devservice/sites.h"

#include <ctime>

#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"
#include "devservice/sitename.h"

namespace vt::dev {

Sites::Sites(const ServeConfig& config, Store& store, Caches& caches, const DataDir& dir, EventLog& events,
             const PublicURLs& urls)
    : config_(config), store_(store), caches_(caches), dir_(dir), events_(events), urls_(urls) {}

std::optional<HttpResponse> Sites::handle(const HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return std::nullopt;
  const std::string& p = req.path;
  // A site, or a release, at an origin of its own: its paths are the
  // site's, from "/", as on the real service. The API's paths stay the
  // API's whatever the Host, so a front that passes its own name on
  // reaches it.
  if (!text::hasPrefix(p, "/v1/")) {
    if (const auto origin = originOf(req)) {
      if (origin->release) return serveRelease(req, origin->name, p);
      return serveSite(req, origin->name + p);
    }
  }
  // On the service's own origin: its overview, and each site and release
  // under a prefix, which the server of it is given the rest after.
  struct Place {
    std::string_view prefix;
    HttpResponse (Sites::*serve)(const HttpRequest&, const std::string& rest);
  };
  static const Place kPlaces[] = {{"/s/", &Sites::serveSite}, {"/r/", &Sites::releaseAt}};
  if (p == "/") return overview(req);
  for (const Place& place : kPlaces)
    if (text::hasPrefix(p, place.prefix)) return (this->*place.serve)(req, p.substr(place.prefix.size()));
  return std::nullopt;
}

HttpResponse Sites::releaseAt(const HttpRequest& req, const std::string& rest) {
  const auto slash = rest.find('/');
  return serveRelease(req, rest.substr(0, slash), slash == std::string::npos ? "" : rest.substr(slash));
}

std::optional<Sites::Origin> Sites::originOf(const HttpRequest& req) {
  std::string host = text::toLower(text::trim(req.header("Host")));
  // Without its port; an IPv6 address in brackets is the service's own.
  if (host.empty() || host.front() == '[') return std::nullopt;
  if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host == urls_.ownHost()) return std::nullopt;
  if (text::hasSuffix(host, ".r.localhost")) return Origin{host.substr(0, host.size() - 12), true};
  // "<site>.localhost", a front that passes the site's own name on, or a
  // hosts-file entry: a name that is a site here. An address, or any other
  // name, is the service's own.
  if (text::hasSuffix(host, ".localhost")) host.resize(host.size() - 10);
  auto site = canonicalSite(host);
  if (!site || site->find_first_not_of("0123456789.") == std::string::npos) return std::nullopt;
  const auto apps = caches_.apps(store_, *site);
  if (!apps || apps->empty()) return std::nullopt;
  return Origin{*site, false};
}

void Sites::noteTrouble(const std::string& id, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(troubleMu_);
    if (!troubled_.insert(id).second) return;
  }
  events_.note(why);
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

HttpResponse Sites::overview(const HttpRequest& req) {
  auto apps = store_.allApps();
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
    auto releases = store_.recentReleases(app.id, kReleasesShown);
    if (!releases) return withCacheControl(unreadable(releases.error()));
    const std::string live = app.live.empty() ? "" : urls_.live(app);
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
    return withCacheControl(jsonResponse(200, json::encode(o)));
  }
  HttpResponse r;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(html);
  return withCacheControl(std::move(r));
}

HttpResponse Sites::serveSite(const HttpRequest& req, const std::string& rest) {
  // /s/<site>/<path>: the live release of the app with the longest path
  // prefix that holds <path>. /s/<site> alone is the site root's folder.
  if (badServePath(rest)) return withCacheControl(messageResponse(400, "bad path"));
  const auto slash = rest.find('/');
  const auto site = canonicalSite(rest.substr(0, slash));
  if (!site) return withCacheControl(notFound());
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  const App* best = nullptr;
  const auto apps = caches_.apps(store_, *site);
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

HttpResponse Sites::serveRelease(const HttpRequest& req, const std::string& id, const std::string& inner) {
  if (badServePath(inner)) return withCacheControl(messageResponse(400, "bad path"));
  const auto read = store_.release(id);
  if (!read) return withCacheControl(unreadable(read.error()));
  const auto& r = *read;
  if (!r || (r->state != ReleaseState::ready && r->state != ReleaseState::published))
    return withCacheControl(notFound());
  return withCacheControl(serve(req, id, inner, [](const ReleaseFiles& files) {
    return Freshness{files.stored(), kReleaseContent};
  }));
}

HttpResponse Sites::serve(const HttpRequest& req, const std::string& id, const std::string& inner,
                            const std::function<Freshness(const ReleaseFiles&)>& freshness) {
  const auto files = caches_.release(id, [this, &id] { return ReleaseFiles::open(dir_.release(id), id); });
  if (!files) {
    // Deleted meanwhile, with its app: nothing is published here now.
    const auto read = store_.release(id);
    if (!read) return unreadable(read.error());
    if (!*read) return notFound();
    // Damaged, or its files cannot be opened: said as the release's, and
    // logged for the operator once, with what the system said.
    noteTrouble(id, files.error().text());
    const std::string& why = files.error().text();
    return messageResponse(503, text::hasPrefix(why, "release " + id + " is damaged") ? why : "cannot open release " + id);
  }
  return serveFile(**files, caches_.inflated(), inner, req, urls_.basePath(), freshness(**files), std::time(nullptr),
                   config_.spaFallback);
}

}  // namespace vt::dev
