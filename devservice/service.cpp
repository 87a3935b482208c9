#include "devservice/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "deployer/platform/files.h"
#include "deployer/platform/json.h"
#include "deployer/platform/text.h"
#include "deployer/platform/url.h"
#include "deployer/target.h"
#include "devservice/archive.h"
#include "devservice/releasefiles.h"
#include "devservice/statichost.h"

namespace vt::dev {
namespace {

Begin answer(HttpResponse r) { return Begin{std::move(r), nullptr}; }
Begin answer(int status, const std::string& message) { return answer(messageResponse(status, message)); }

HttpResponse json(int status, const json::Object& body) { return jsonResponse(status, json::encode(body)); }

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

std::string queryParam(const HttpRequest& req, const std::string& name) {
  for (const auto& [n, v] : url::parseQuery(req.query))
    if (n == name) return v;
  return "";
}

bool hasQueryParam(const HttpRequest& req, const std::string& name) {
  for (const auto& [n, v] : url::parseQuery(req.query))
    if (n == name) return true;
  return false;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

// An upload received into a file of its own, then checked and indexed, and
// moved into its release folder to be served from. Whatever happens, the
// release ends ready or failed, nothing of a failed one is left, and the
// upload's slot is freed, also when the client goes away mid-way.
class Service::Upload final : public BodySink {
 public:
  Upload(Service& s, std::string id, fs::File file, std::string path)
      : s_(s), id_(std::move(id)), file_(std::move(file)), path_(std::move(path)) {}
  ~Upload() override {
    if (!done_) end(failed(plainError("the upload was cut short")));
  }

  std::optional<HttpResponse> write(const char* data, size_t n) override {
    received_ += n;
    if (received_ > kMaxUpload) {
      end(failed(plainError("the upload is larger than 2 GiB")));
      return messageResponse(413, "the upload is larger than 2 GiB");
    }
    if (auto w = fs::writeAll(file_.fd(), data, n, path_); !w) {
      end(failed(w.error()));
      return messageResponse(500, "cannot keep the upload");
    }
    return std::nullopt;
  }

  HttpResponse finish() override {
    Status outcome;
    ReleaseState from = ReleaseState::receiving;
    if (auto moved = s_.store_->transition(id_, ReleaseState::receiving, ReleaseState::extracting); !moved || !*moved) {
      outcome = failed(plainError("the release changed while it was uploaded"));
    } else {
      from = ReleaseState::extracting;
      try {
        fs::File reading(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!reading) throw std::runtime_error("cannot read the upload back: " + text::errnoText(errno));
        FileSource source(reading.fd(), received_);
        outcome = indexRelease(source, s_.releaseDir(id_));
        const std::string kept = s_.releaseDir(id_) + "/" + kReleaseArchive;
        if (outcome && ::rename(path_.c_str(), kept.c_str()) != 0)
          outcome = failed(plainError(text::cat("keep the upload as ", kept, ": ", text::errnoText(errno))));
      } catch (const std::exception& e) {
        outcome = failed(plainError(text::cat("extraction failed: ", e.what())));
      }
    }
    end(outcome, from);
    return HttpResponse{};
  }

 private:
  void end(const Status& outcome, ReleaseState from = ReleaseState::receiving) {
    if (done_) return;
    done_ = true;
    file_ = fs::File();
    ::unlink(path_.c_str());
    (void)s_.store_->transition(id_, from, outcome ? ReleaseState::ready : ReleaseState::failed,
                                outcome ? "" : outcome.error().text());
    if (!outcome) removeTree(s_.releaseDir(id_));
    {
      std::lock_guard<std::mutex> lock(s_.mu_);
      --s_.uploading_;
    }
    if (auto r = s_.store_->release(id_)) s_.pruneLater(r->app);
  }

  Service& s_;
  std::string id_;
  fs::File file_;
  std::string path_;
  uint64_t received_ = 0;
  bool done_ = false;
};

Result<std::unique_ptr<Service>> Service::open(ServeConfig config, std::string secret) {
  for (const char* sub : {"/releases", "/uploads"}) {
    const std::string dir = config.dataDir + sub;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return failed(plainError(text::cat("create ", dir, ": ", text::errnoText(errno))));
  }
  auto store = Store::open(config.dataDir + "/vt-devservice.db");
  if (!store) return failed(store.error());
  auto interrupted = (*store)->recover();
  if (!interrupted) return failed(interrupted.error());
  std::unique_ptr<Service> s(new Service(std::move(config), std::move(secret), std::move(*store)));
  // Nothing is being uploaded now; release folders the records do not
  // know (a crash between the two) go too.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(s->config_.dataDir + "/uploads", ec)) removeTree(e.path());
  const auto known = s->store_->releaseIds();
  for (const auto& e : std::filesystem::directory_iterator(s->config_.dataDir + "/releases", ec))
    if (std::find(known.begin(), known.end(), e.path().filename().string()) == known.end()) removeTree(e.path());
  for (const std::string& id : *interrupted) removeTree(s->releaseDir(id));
  return s;
}

Service::Service(ServeConfig config, std::string secret, std::unique_ptr<Store> store)
    : config_(std::move(config)), secret_(std::move(secret)), store_(std::move(store)) {
  janitor_ = std::thread([this] { janitor(); });
}

Service::~Service() {
  {
    std::lock_guard<std::mutex> lock(janitorMu_);
    stopping_ = true;
  }
  janitorWake_.notify_all();
  janitor_.join();
}

void Service::setPublicBase(std::string base) {
  publicBase_ = std::move(base);
  const auto u = url::parse(publicBase_);
  basePath_ = u ? text::trimTrailingSlashes(u->rawPath) : "";
}

std::string Service::releaseDir(const std::string& id) const { return config_.dataDir + "/releases/" + id; }
std::string Service::uploadFile(const std::string& id) const { return config_.dataDir + "/uploads/" + id + ".zip"; }

std::string Service::liveURL(const App& app) const {
  const std::string path = canonicalPath(app.path);
  return publicBase_ + "/s/" + app.site + (path == "/" ? "/" : path + "/");
}

std::vector<App> Service::appsOf(const std::string& site) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = apps_.find(site);
    if (it != apps_.end()) return it->second;
  }
  auto apps = store_->apps(site);
  std::lock_guard<std::mutex> lock(mu_);
  apps_[site] = apps;
  return apps;
}

void Service::appsChanged(const std::string& site) {
  std::lock_guard<std::mutex> lock(mu_);
  apps_.erase(site);
}

void Service::removeLater(std::vector<std::string> ids) {
  {
    std::lock_guard<std::mutex> lock(janitorMu_);
    toRemove_.insert(toRemove_.end(), ids.begin(), ids.end());
  }
  janitorWake_.notify_one();
}

void Service::pruneLater(const std::string& appId) {
  {
    std::lock_guard<std::mutex> lock(janitorMu_);
    toPrune_.push_back(appId);
  }
  janitorWake_.notify_one();
}

void Service::janitor() {
  std::unique_lock<std::mutex> lock(janitorMu_);
  for (;;) {
    janitorWake_.wait(lock, [this] { return stopping_ || !toRemove_.empty() || !toPrune_.empty(); });
    if (!toPrune_.empty()) {
      const std::string app = toPrune_.front();
      toPrune_.pop_front();
      lock.unlock();
      if (auto ids = store_->prune(app, config_.keptReleases)) removeLater(*ids);
      lock.lock();
      continue;
    }
    if (!toRemove_.empty()) {
      const std::string id = toRemove_.front();
      toRemove_.pop_front();
      lock.unlock();
      forgetRelease(id);
      removeTree(releaseDir(id));
      lock.lock();
      continue;
    }
    if (stopping_) return;
  }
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
  return *claims;
}

Begin Service::handle(const HttpRequest& req) {
  // Bodies are taken as they are sent: a compressed one would cost memory
  // or disk out of all proportion to what arrives.
  if (const std::string enc = text::toLower(text::trim(req.header("Content-Encoding"))); !enc.empty() && enc != "identity")
    return answer(415, "request bodies are not decoded; send them without Content-Encoding");
  const std::string& p = req.path;
  const bool read = req.method == "GET" || req.method == "HEAD";
  if (read && text::hasPrefix(p, "/s/")) return answer(serveSite(req, p.substr(3)));
  if (read && text::hasPrefix(p, "/r/")) {
    const std::string rest = p.substr(3);
    const auto slash = rest.find('/');
    return answer(serveRelease(req, rest.substr(0, slash), slash == std::string::npos ? "" : rest.substr(slash)));
  }
  if (req.method == "PUT" && text::hasPrefix(p, "/v1/uploads/")) return upload(req, p.substr(12));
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
                   appsChanged(claims.sid);
                   app = *root;
                 } else {
                   app = store_->app(appId);
                 }
                 if (!app || app->site != claims.sid) return messageResponse(404, "no such app " + appId);
                 auto r = store_->createRelease(claims.sid, app->id, randomHex(16));
                 if (!r) return messageResponse(500, r.error().text());
                 json::Object o = json::Object::object();
                 o["releaseId"] = r->id;
                 o["uploadUrl"] = publicBase_ + "/v1/uploads/" + r->id + "?key=" + r->uploadKey;
                 o["url"] = publicBase_ + "/r/" + r->id + "/";
                 return json(201, o);
               })};
}

Begin Service::upload(const HttpRequest& req, const std::string& id) {
  const auto r = store_->release(id);
  // The upload URL is the credential: it names the release and a key only
  // the release's creator was given.
  if (!r || !sameSecret(queryParam(req, "key"), r->uploadKey)) return answer(403, "bad upload URL");
  if (req.contentLength && *req.contentLength > kMaxUpload) return answer(413, "the upload is larger than 2 GiB");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (uploading_ >= config_.maxUploads) {
      HttpResponse busy = messageResponse(503, "too many uploads at once; try again shortly");
      busy.headers.emplace_back("Retry-After", "1");
      return answer(std::move(busy));
    }
    ++uploading_;
  }
  auto moved = store_->transition(id, ReleaseState::created, ReleaseState::receiving);
  auto file = moved && *moved ? fs::createNew(uploadFile(id), 0600) : Result<fs::File>(fs::File());
  if (!moved || !*moved || !file) {
    std::lock_guard<std::mutex> lock(mu_);
    --uploading_;
    if (moved && *moved) (void)store_->transition(id, ReleaseState::receiving, ReleaseState::failed, file.error().text());
    return answer(409, moved && !*moved ? "already uploaded" : "cannot receive the upload");
  }
  return Begin{std::nullopt, std::make_unique<Upload>(*this, id, std::move(*file), uploadFile(id))};
}

Begin Service::status(const HttpRequest& req, const Claims& claims, const std::string& id) {
  const auto r = store_->release(id);
  // A site's token sees its site's releases; an app's token its app's.
  if (!r || r->site != claims.sid || (!claims.aid.empty() && r->app != claims.aid))
    return answer(404, "no such release");
  if (hasQueryParam(req, "appId") && queryParam(req, "appId") != r->app)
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
                 const auto r = store_->release(get(*fields, "releaseId"));
                 if (!r || r->site != claims.sid || (!claims.aid.empty() && r->app != claims.aid))
                   return messageResponse(404, "no such release");
                 if (r->state != ReleaseState::ready && r->state != ReleaseState::published)
                   return messageResponse(409, "release " + r->id + " is " + stateName(r->state) + ", not ready");
                 auto done = store_->publish(r->id);
                 if (!done) return messageResponse(500, done.error().text());
                 if (!*done) return messageResponse(409, "release " + r->id + " is not ready");
                 appsChanged(r->site);
                 pruneLater(r->app);
                 const auto app = store_->app(r->app);
                 if (!app) return messageResponse(404, "the release's app is gone");
                 json::Object o = json::Object::object();
                 o["url"] = liveURL(*app);
                 return json(200, o);
               })};
}

Begin Service::listApps(const Claims& claims) {
  json::Object list = json::Object::array();
  for (const App& app : appsOf(claims.sid)) {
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
                 if (!*app) return messageResponse(409, "an app already serves " + canonicalPath(path));
                 appsChanged(claims.sid);
                 json::Object o = json::Object::object();
                 o["appId"] = (*app)->id;
                 o["pathPrefix"] = (*app)->path;
                 return json(201, o);
               })};
}

Begin Service::deleteApp(const Claims& claims, const std::string& id) {
  if (!claims.aid.empty()) return answer(403, "an app's token cannot delete apps");
  const auto app = store_->app(id);
  if (!app || app->site != claims.sid) return answer(404, "no such app");
  // Its content goes down with it: every release, live or not.
  auto releases = store_->deleteApp(id);
  if (!releases) return answer(500, releases.error().text());
  appsChanged(claims.sid);
  removeLater(*releases);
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
                 Claims c;
                 c.url = publicBase_ + "/v1/releases";
                 c.tid = "dev-workspace";
                 c.sid = field("site_host").empty() ? "default" : field("site_host");
                 c.trust = field("trust_id").empty() ? "dev-trust" : field("trust_id");
                 json::Object o = json::Object::object();
                 o["access_token"] = mintToken(secret_, c);
                 o["token_type"] = "Bearer";
                 o["issued_token_type"] = "urn:ietf:params:oauth:token-type:access_token";
                 o["expires_in"] = kTokenLifetime;
                 return json(200, o);
               })};
}

HttpResponse Service::serveSite(const HttpRequest& req, const std::string& rest) {
  // /s/<site>/<path>: the live release of the app with the longest path
  // prefix that holds <path>. /s/<site> alone is the site root's folder.
  if (badServePath(rest)) return messageResponse(400, "bad path");
  const auto slash = rest.find('/');
  const std::string site = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  const App* best = nullptr;
  const auto apps = appsOf(site);
  for (const App& app : apps) {
    if (app.live.empty()) continue;
    const std::string prefix = canonicalPath(app.path);
    const bool under = prefix == "/" || path == prefix || text::hasPrefix(path, prefix + "/");
    if (under && (best == nullptr || prefix.size() > canonicalPath(best->path).size())) best = &app;
  }
  if (best == nullptr) return notFound();
  const std::string prefix = canonicalPath(best->path);
  // The app's root without its slash is a folder like any other.
  const std::string inner = prefix == "/" ? path : path.substr(prefix.size());
  const auto files = releaseFiles(best->live);
  if (!files) return messageResponse(500, files.error().text());
  return serveFile(**files, inflated_, inner, req, basePath_);
}

HttpResponse Service::serveRelease(const HttpRequest& req, const std::string& id, const std::string& inner) {
  if (badServePath(inner)) return messageResponse(400, "bad path");
  const auto r = store_->release(id);
  if (!r || (r->state != ReleaseState::ready && r->state != ReleaseState::published)) return notFound();
  const auto files = releaseFiles(id);
  if (!files) return messageResponse(500, files.error().text());
  return serveFile(**files, inflated_, inner, req, basePath_);
}

Result<std::shared_ptr<ReleaseFiles>> Service::releaseFiles(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if ((*it)->id() != id) continue;
      open_.splice(open_.begin(), open_, it);
      return open_.front();
    }
  }
  auto files = ReleaseFiles::open(releaseDir(id), id);
  if (!files) return failed(files.error());
  std::lock_guard<std::mutex> lock(mu_);
  open_.push_front(*files);
  if (open_.size() > kOpenReleases) open_.pop_back();
  return *files;
}

void Service::forgetRelease(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_.remove_if([&id](const std::shared_ptr<ReleaseFiles>& f) { return f->id() == id; });
  }
  inflated_.forget(id);
}

}  // namespace vt::dev
