#include "devservice/service.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "deployer/target.h"
#include "deployer/platform/files.h"
#include "deployer/platform/json.h"
#include "deployer/platform/text.h"
#include "deployer/platform/url.h"
#include "devservice/extract.h"

namespace vt::dev {
namespace {

// An upload is received into a file of its own, never into memory whole.
constexpr uint64_t kMaxUpload = uint64_t{2} << 30;
// Every other request body is JSON read into memory, and small.
constexpr uint64_t kMaxRequest = uint64_t{1} << 20;

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
  return text::hexLower(raw);
}

std::string hmac(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// Compares secrets in time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void reply(httplib::Response& res, int status, const json::Object& body) {
  res.status = status;
  res.set_content(json::encode(body), "application/json");
}

void replyError(httplib::Response& res, int status, const std::string& message) {
  json::Object o = json::Object::object();
  o["message"] = message;
  reply(res, status, o);
}


const char* const kNotFoundPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>404 Not Found</title></head>\n"
    "<body><h1>404 Not Found</h1><p>Nothing is published at this address.</p>"
    "<p><small>vt-devservice</small></p></body></html>\n";

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content(kNotFoundPage, "text/html; charset=utf-8");
}

// Receives an upload's body into `path`, up to kMaxUpload bytes.
Status receiveInto(const httplib::ContentReader& content, const std::string& path, bool& tooLarge) {
  auto f = fs::createNew(path, 0600);
  if (!f) return failed(f.error());
  uint64_t received = 0;
  Status written;
  const bool whole = content([&](const char* data, size_t n) {
    received += n;
    if (received > kMaxUpload) {
      tooLarge = true;
      return false;
    }
    written = fs::writeAll(f->fd(), data, n, path);
    return static_cast<bool>(written);
  });
  if (tooLarge) return failed(plainError("the upload is larger than 2 GiB"));
  if (!written) return written;
  if (!whole) return failed(plainError("the upload was cut short"));
  return {};
}

// Extracts the archive in the file `path` into `dest`.
Status extractFile(const std::string& path, const std::string& dest) {
  fs::File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!f || ::fstat(f.fd(), &st) != 0) return failed(plainError(text::cat("open ", path, ": ", text::errnoText(errno))));
  if (st.st_size == 0) return extractZip({}, dest);
  void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, f.fd(), 0);
  if (map == MAP_FAILED) return failed(plainError(text::cat("map ", path, ": ", text::errnoText(errno))));
  const Status s = extractZip(std::string_view(static_cast<const char*>(map), static_cast<size_t>(st.st_size)), dest);
  ::munmap(map, static_cast<size_t>(st.st_size));
  return s;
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

}  // namespace

std::string contentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"},                {".ttf", "font/ttf"},
      {".otf", "font/otf"},                    {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},             {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},           {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  const std::string lower = text::toLower(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/')));
  for (const auto& [ext, type] : kTypes)
    if (text::hasSuffix(lower, ext)) return std::string(type);
  return "application/octet-stream";
}

Result<std::string> loadSecret(const std::string& dataDir) {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) return failed(plainError(text::cat("create ", dataDir, ": ", ec.message())));
  const std::string path = dataDir + "/secret";
  std::ifstream in(path, std::ios::binary);
  std::string secret((std::istreambuf_iterator<char>(in)), {});
  if (!secret.empty()) return secret;
  secret = randomHex(32);
  auto f = fs::createNew(path, 0600);
  if (!f) return failed(f.error());
  if (auto s = fs::writeAll(f->fd(), secret.data(), secret.size(), path); !s) {
    ::unlink(path.c_str());  // an empty secret file would stop every later start
    return failed(s.error());
  }
  return secret;
}

std::string mintToken(const std::string& secret, const Claims& c) {
  json::Object p = json::Object::object();
  p["url"] = c.url;
  p["tid"] = c.tid;
  p["sid"] = c.sid;
  if (!c.aid.empty()) p["aid"] = c.aid;
  if (!c.trust.empty()) p["trust"] = c.trust;
  p["iat"] = nowSeconds();
  p["exp"] = c.exp != 0 ? c.exp : nowSeconds() + kTokenLifetime;
  const std::string signingInput =
      text::base64urlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + text::base64urlEncode(json::encode(p));
  return signingInput + "." + text::base64urlEncode(hmac(secret, signingInput));
}

Result<Claims> verifyToken(const std::string& secret, const std::string& token) {
  const auto dot2 = token.rfind('.');
  const auto dot1 = dot2 == std::string::npos ? std::string::npos : token.rfind('.', dot2 - 1);
  if (dot1 == std::string::npos || dot2 == 0) return failed(plainError("malformed token"));
  const std::string expected = hmac(secret, std::string_view(token).substr(0, dot2));
  const auto sig = text::base64urlDecode(std::string_view(token).substr(dot2 + 1));
  if (!sig || !sameSecret(*sig, expected))
    return failed(plainError("bad token signature"));
  const auto payload = text::base64urlDecode(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return failed(plainError("malformed token"));
  auto v = nlohmann::json::parse(*payload, nullptr, false);
  if (!v.is_object()) return failed(plainError("malformed token"));
  Claims c;
  c.url = v.value("url", "");
  c.tid = v.value("tid", "");
  c.sid = v.value("sid", "");
  c.aid = v.value("aid", "");
  c.trust = v.value("trust", "");
  c.exp = v.value("exp", 0LL);
  if (c.exp < nowSeconds()) return failed(plainError("token expired"));
  return c;
}

Service::Service(Config config, std::string secret) : config_(std::move(config)), secret_(std::move(secret)) {}

Service::~Service() = default;

std::string Service::newId(const char* prefix) { return std::string(prefix) + randomHex(8); }

std::optional<Claims> Service::authorize(const httplib::Request& req, httplib::Response& res) {
  const std::string auth = req.get_header_value("Authorization");
  if (!text::hasPrefix(auth, "Bearer ")) {
    replyError(res, 401, "missing bearer token");
    return std::nullopt;
  }
  auto claims = verifyToken(secret_, auth.substr(7));
  if (!claims) {
    replyError(res, 401, claims.error().text());
    return std::nullopt;
  }
  return *claims;
}

Service::App* Service::appFor(const std::string& site, const std::string& appId) {
  const auto it = apps_.find(appId);
  return it == apps_.end() || it->second.site != site ? nullptr : &it->second;
}

Service::App& Service::rootApp(const std::string& site) {
  for (auto& [id, app] : apps_)
    if (app.site == site && canonicalPath(app.pathPrefix) == "/") return app;
  App app{newId("app_"), site, "/", "root", ""};
  return apps_[app.id] = app;
}

std::string Service::liveURL(const App& app) const {
  std::string path = canonicalPath(app.pathPrefix);
  return config_.publicBase + "/s/" + app.site + (path == "/" ? "/" : path + "/");
}

void Service::install(httplib::Server& server) {
  server.Post("/v1/releases", [this](const auto& q, auto& s) { handleCreateRelease(q, s); });
  server.Put(R"(/v1/uploads/([A-Za-z0-9_]+))",
             [this](const httplib::Request& q, httplib::Response& s, const httplib::ContentReader& c) {
               handleUpload(q, s, c);
             });
  server.Get(R"(/v1/releases/([A-Za-z0-9_]+))", [this](const auto& q, auto& s) { handleStatus(q, s); });
  server.Post("/v1/publish", [this](const auto& q, auto& s) { handlePublish(q, s); });
  server.Get("/v1/apps", [this](const auto& q, auto& s) { handleListApps(q, s); });
  server.Post("/v1/apps", [this](const auto& q, auto& s) { handleCreateApp(q, s); });
  server.Delete(R"(/v1/apps/([A-Za-z0-9_]+))", [this](const auto& q, auto& s) { handleDeleteApp(q, s); });
  server.Post("/v1/oidc/token", [this](const auto& q, auto& s) { handleExchange(q, s); });
  server.Get(R"(/s/(.*))", [this](const auto& q, auto& s) { handleServe(q, s); });
  server.Get(R"(/r/([A-Za-z0-9_]+)(/.*)?)", [this](const auto& q, auto& s) { handleServeRelease(q, s); });
  // Uploads stream to disk up to kMaxUpload; every other request is small
  // JSON, refused before its body is read when it says it is larger.
  server.set_payload_max_length(static_cast<size_t>(kMaxUpload));
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (text::hasPrefix(req.path, "/v1/uploads/")) return httplib::Server::HandlerResponse::Unhandled;
    if (req.has_header("Transfer-Encoding")) {
      replyError(res, 411, "send a Content-Length");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string length = req.get_header_value("Content-Length");
    if (length.find_first_not_of("0123456789") != std::string::npos || length.size() > 7 ||
        (!length.empty() && std::stoull(length) > kMaxRequest)) {
      replyError(res, 413, "request body too large");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void Service::handleCreateRelease(const httplib::Request& req, httplib::Response& res) {
  const auto claims = authorize(req, res);
  if (!claims) return;
  const auto body = bodyStrings(req.body, {"appId"});
  if (!body) return replyError(res, 400, "the body is not a JSON object");
  std::lock_guard<std::mutex> lock(mu_);
  std::string appId = claims->aid.empty() ? (body->count("appId") ? body->at("appId") : "") : claims->aid;
  if (!claims->aid.empty() && body->count("appId") && body->at("appId") != claims->aid)
    return replyError(res, 403, "the token is for another app");
  App* app = appId.empty() ? &rootApp(claims->sid) : appFor(claims->sid, appId);
  if (app == nullptr) return replyError(res, 404, "no such app " + appId);
  Release r;
  r.id = newId("rel_");
  r.site = claims->sid;
  r.appId = app->id;
  r.uploadKey = randomHex(16);
  r.dir = config_.dataDir + "/releases/" + r.id;
  r.seq = nextSeq_++;
  json::Object o = json::Object::object();
  o["releaseId"] = r.id;
  o["uploadUrl"] = config_.publicBase + "/v1/uploads/" + r.id + "?key=" + r.uploadKey;
  o["url"] = config_.publicBase + "/r/" + r.id + "/";
  releases_[r.id] = std::move(r);
  reply(res, 201, o);
}

void Service::handleUpload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
  std::string dir, id = req.matches[1];
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = releases_.find(id);
    // The upload URL is the credential: it names the release and a key only
    // the release's creator was given.
    if (it == releases_.end() || !sameSecret(req.get_param_value("key"), it->second.uploadKey))
      return replyError(res, 403, "bad upload URL");
    if (it->second.status != "created") return replyError(res, 409, "already uploaded");
    if (uploading_ >= config_.maxConcurrentUploads) {
      res.set_header("Retry-After", "1");
      return replyError(res, 503, "too many uploads at once; try again shortly");
    }
    ++uploading_;
    it->second.status = "extracting";
    dir = it->second.dir;
  }
  // Received into a file and extracted before the upload is answered,
  // outside the lock, so status polls see "extracting" meanwhile. Whatever
  // happens, the release ends ready or failed and its slot is freed.
  const std::string received = config_.dataDir + "/uploads/" + id + ".zip";
  bool tooLarge = false;
  Status extracted;
  try {
    std::error_code ec;
    std::filesystem::create_directories(config_.dataDir + "/uploads", ec);
    extracted = receiveInto(content, received, tooLarge);
    if (extracted) extracted = extractFile(received, dir);
  } catch (const std::exception& ex) {
    extracted = failed(plainError(text::cat("extraction failed: ", ex.what())));
  }
  ::unlink(received.c_str());
  finishUpload(id, extracted);
  if (tooLarge) return replyError(res, 413, extracted.error().text());
  res.status = 200;
}

void Service::finishUpload(const std::string& id, const Status& extracted) {
  std::lock_guard<std::mutex> lock(mu_);
  --uploading_;
  const auto it = releases_.find(id);
  if (it == releases_.end()) return;
  Release& r = it->second;
  r.status = extracted ? "ready" : "failed";
  if (!extracted) r.failureReason = extracted.error().text();
  pruneReleases(r.appId);
}

void Service::pruneReleases(const std::string& appId) {
  const auto app = apps_.find(appId);
  const std::string live = app == apps_.end() ? "" : app->second.liveRelease;
  std::vector<Release*> done;
  for (auto& [id, r] : releases_)
    if (r.appId == appId && id != live && r.status != "created" && r.status != "extracting") done.push_back(&r);
  if (done.size() <= config_.keptReleases) return;
  std::sort(done.begin(), done.end(), [](const Release* a, const Release* b) { return a->seq > b->seq; });
  for (size_t i = config_.keptReleases; i < done.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(done[i]->dir, ec);
    releases_.erase(done[i]->id);
  }
}

void Service::handleStatus(const httplib::Request& req, httplib::Response& res) {
  const auto claims = authorize(req, res);
  if (!claims) return;
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = releases_.find(req.matches[1]);
  if (it == releases_.end() || it->second.site != claims->sid) return replyError(res, 404, "no such release");
  Release& r = it->second;
  if (req.has_param("appId") && req.get_param_value("appId") != r.appId)
    return replyError(res, 404, "no such release for that app");
  json::Object o = json::Object::object();
  o["releaseId"] = r.id;
  o["status"] = r.status;
  if (!r.failureReason.empty()) o["failureReason"] = r.failureReason;
  reply(res, 200, o);
}

void Service::handlePublish(const httplib::Request& req, httplib::Response& res) {
  const auto claims = authorize(req, res);
  if (!claims) return;
  const auto body = bodyStrings(req.body, {"appId", "releaseId"});
  if (!body) return replyError(res, 400, "the body is not a JSON object");
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = releases_.find(body->count("releaseId") ? body->at("releaseId") : "");
  if (it == releases_.end() || it->second.site != claims->sid) return replyError(res, 404, "no such release");
  Release& r = it->second;
  if (r.status != "ready" && r.status != "published")
    return replyError(res, 409, "release " + r.id + " is " + r.status + ", not ready");
  App* app = appFor(r.site, r.appId);
  if (app == nullptr) return replyError(res, 404, "the release's app is gone");
  app->liveRelease = r.id;
  r.status = "published";
  pruneReleases(app->id);
  json::Object o = json::Object::object();
  o["url"] = liveURL(*app);
  reply(res, 200, o);
}

void Service::handleListApps(const httplib::Request& req, httplib::Response& res) {
  const auto claims = authorize(req, res);
  if (!claims) return;
  std::lock_guard<std::mutex> lock(mu_);
  json::Object list = json::Object::array();
  for (const auto& [id, app] : apps_) {
    if (app.site != claims->sid) continue;
    json::Object o = json::Object::object();
    o["appId"] = app.id;
    o["pathPrefix"] = app.pathPrefix;
    o["name"] = app.name;
    list.push_back(o);
  }
  reply(res, 200, list);
}

void Service::handleCreateApp(const httplib::Request& req, httplib::Response& res) {
  const auto claims = authorize(req, res);
  if (!claims) return;
  if (!claims->aid.empty()) return replyError(res, 403, "an app's token cannot create apps");
  const auto body = bodyStrings(req.body, {"name", "pathPrefix"});
  if (!body || !body->count("pathPrefix")) return replyError(res, 400, "pathPrefix is required");
  const std::string path = body->at("pathPrefix");
  if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos)
    return replyError(res, 400, "pathPrefix must be an absolute path");
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, app] : apps_)
    if (app.site == claims->sid && canonicalPath(app.pathPrefix) == canonicalPath(path))
      return replyError(res, 409, "an app already serves " + canonicalPath(path));
  App app{newId("app_"), claims->sid, canonicalPath(path), body->count("name") ? body->at("name") : "", ""};
  json::Object o = json::Object::object();
  o["appId"] = app.id;
  o["pathPrefix"] = app.pathPrefix;
  apps_[app.id] = app;
  reply(res, 201, o);
}

void Service::handleDeleteApp(const httplib::Request& req, httplib::Response& res) {
  const auto claims = authorize(req, res);
  if (!claims) return;
  if (!claims->aid.empty()) return replyError(res, 403, "an app's token cannot delete apps");
  std::lock_guard<std::mutex> lock(mu_);
  if (appFor(claims->sid, req.matches[1]) == nullptr) return replyError(res, 404, "no such app");
  apps_.erase(req.matches[1]);
  res.status = 204;
}

void Service::handleExchange(const httplib::Request& req, httplib::Response& res) {
  const auto form = url::parseQuery(req.body);
  auto field = [&form](const std::string& name) {
    for (const auto& [n, v] : form)
      if (n == name) return v;
    return std::string();
  };
  auto refuse = [&res](const std::string& error, const std::string& description) {
    json::Object o = json::Object::object();
    o["error"] = error;
    if (!description.empty()) o["error_description"] = description;
    reply(res, 400, o);
  };
  if (field("grant_type") != "urn:ietf:params:oauth:grant-type:token-exchange")
    return refuse("unsupported_grant_type", "");
  if (field("subject_token_type") != "urn:ietf:params:oauth:token-type:id_token")
    return refuse("invalid_request", "subject_token_type must be an id_token");
  const std::string subject = field("subject_token");
  if (std::count(subject.begin(), subject.end(), '.') != 2) return refuse("invalid_grant", "the subject token is not a JWT");
  if (!config_.refuseError.empty()) return refuse(config_.refuseError, config_.refuseDescription);
  Claims c;
  c.url = config_.publicBase + "/v1/releases";
  c.tid = "dev-workspace";
  c.sid = field("site_host").empty() ? "default" : field("site_host");
  c.trust = field("trust_id").empty() ? "dev-trust" : field("trust_id");
  json::Object o = json::Object::object();
  o["access_token"] = mintToken(secret_, c);
  o["token_type"] = "Bearer";
  o["issued_token_type"] = "urn:ietf:params:oauth:token-type:access_token";
  o["expires_in"] = kTokenLifetime;
  reply(res, 200, o);
}

namespace {
// A path a static host must not serve: a NUL anywhere, or "." and ".."
// segments that could step outside the release.
bool badServePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return true;
  for (std::string_view seg : {"/../", "/./"})
    if (path.find(seg) != std::string::npos || text::hasSuffix(path, seg.substr(0, seg.size() - 1))) return true;
  return false;
}
}  // namespace

void Service::handleServe(const httplib::Request& req, httplib::Response& res) {
  // /s/<site>/<path>: the live release of the app with the longest path
  // prefix that contains <path>.
  const std::string rest = req.matches[1];
  const auto slash = rest.find('/');
  const std::string site = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (badServePath(rest)) return replyError(res, 400, "bad path");
  std::string dir, inner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const App* best = nullptr;
    for (const auto& [id, app] : apps_) {
      if (app.site != site || app.liveRelease.empty()) continue;
      const std::string prefix = canonicalPath(app.pathPrefix);
      const bool under = prefix == "/" || path == prefix || text::hasPrefix(path, prefix + "/");
      if (under && (best == nullptr || prefix.size() > canonicalPath(best->pathPrefix).size())) best = &app;
    }
    if (best == nullptr) return notFound(res);
    const std::string prefix = canonicalPath(best->pathPrefix);
    inner = prefix == "/" ? path : path.substr(prefix.size());
    dir = releases_[best->liveRelease].dir;
  }
  // The site root of an app is a folder: /s/site/app serves as /s/site/app/.
  if (slash == std::string::npos) inner.clear();
  serveFile(dir, inner, req, res);
}

void Service::handleServeRelease(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  const std::string inner = req.matches[2];
  if (badServePath(inner)) return replyError(res, 400, "bad path");
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = releases_.find(id);
    if (it == releases_.end() || (it->second.status != "ready" && it->second.status != "published"))
      return notFound(res);
    dir = it->second.dir;
  }
  serveFile(dir, inner, req, res);
}

void Service::serveFile(const std::string& dir, const std::string& inner, const httplib::Request& req,
                        httplib::Response& res) {
  std::string file = dir + (inner.empty() ? "/" : inner);
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && file.back() != '/') {
    // A folder without its trailing slash: send the browser to the slash,
    // so that relative links resolve inside the folder.
    const std::string& target = req.target;
    const auto q = target.find('?');
    res.set_redirect(target.substr(0, q) + "/" + (q == std::string::npos ? "" : target.substr(q)), 301);
    return;
  }
  if (file.back() == '/') file += "index.html";
  auto f = std::make_shared<fs::File>(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!*f || ::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound(res);
  // Streamed from the file, so a large video costs no memory.
  res.set_content_provider(static_cast<size_t>(st.st_size), contentTypeFor(file),
                           [f](size_t offset, size_t length, httplib::DataSink& sink) {
                             char buf[64 << 10];
                             const ssize_t n = ::pread(f->fd(), buf, std::min(length, sizeof buf),
                                                       static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(buf, static_cast<size_t>(n));
                           });
}

}  // namespace vt::dev
