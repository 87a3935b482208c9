/*
 * Drives a release over HTTP, from creating it and sending the archive to polling for extraction
 * and publishing, and lists, creates and deletes apps. authed puts the token on a request,
 * sendExpecting turns an unexpected status into an httpError, replyValue decodes the body, and
 * call joins the three for replies that are one record. The methods are const and keep no state
 * between calls, so release ids and upload URLs pass from step to step as values, and the app id
 * is set by copying the object through forApp.
 */
#include "deployer/client.h"

#include "deployer/endpoint.h"

#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"

namespace vt {
namespace {

constexpr size_t kErrorReadLimit = 4096;
// An expected reply is one JSON value, read as it arrives and no further,
// and never larger than this: far above any real reply (a list of tens of
// thousands of apps fits), far below what would strain memory.
constexpr size_t kReplyLimit = size_t{8} << 20;
constexpr http::ReadRule kOneValue{kReplyLimit, true};

// Gives an error such as `create release: bad response: ...`. It has no HTTP status, so
// retryablePoll counts it among the failures worth another poll.
Error badResponse(const std::string& label, Error cause) {
  return wrapError(label + ": bad response: ", std::move(cause));
}

// The reply's one JSON value, or the bad-response error for `label`. A
// reply that broke off before its value was whole is the transport's
// failure, not the service's.
Result<json::Value> replyValue(const std::string& label, const http::Response& resp) {
  if (resp.cut) return failed(badResponse(label, plainError("the reply is larger than 8 MiB")));
  auto v = json::parse(resp.body, json::Extent::firstValue);
  // Asked only once parsing has failed, so a connection lost after the value was complete still
  // gives the value.
  if (!v && !resp.broken.empty()) return failed(plainError(resp.broken));
  if (!v) return failed(badResponse(label, v.error()));
  return v;
}

// What an upload's status says in plain words, where it says something a
// person can act on; the reply's body is never read.
std::string uploadHint(int status) {
  switch (status) {
    case 413:
      return "the upload URL takes no archive this large";
    case 507:
      return "the service has not enough disk space to keep the upload: deploy again once it has room";
    default:
      return "";
  }
}

}  // namespace

// The client is held as a plain pointer and not owned, so it must outlive this object and its
// copies. The pointer also keeps api assignable, which runDeploy relies on.
api::api(http::Client& client, std::string endpoint, std::string token, PollPolicy poll, OnProgress progress)
    : client_(&client),
      endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      poll_(std::move(poll)),
      progress_(std::move(progress)) {}

api api::forApp(std::string appID) const {
  api forApp = *this;
  forApp.appID_ = std::move(appID);
  return forApp;
}

std::string api::appsURL() const { return appsURLFrom(endpoint_); }

void api::report(Stage stage, uint64_t done, uint64_t total) const {
  if (progress_) progress_(Progress{stage, done, total});
}

// For the label publish, a 404 with the message gone starts `publish: gone (HTTP 404)`, and
// without a message `publish: HTTP 404`. The status also stays in the error, where retryablePoll
// and ensureApp look for it.
Error apiError(const std::string& label, const http::Response& resp) {
  const std::string_view body = std::string_view(resp.body).substr(0, kErrorReadLimit);
  std::string message;
  // Best effort: a body that is no JSON, or is cut at 4096 bytes in the middle of its record,
  // leaves `message` empty and is no error of its own.
  if (auto v = json::parse(body, json::Extent::wholeText)) (void)json::readRecord(*v, {{"message", &message}});
  const std::string first = message.empty() ? text::cat(label, ": HTTP ", resp.status)
                                            : text::cat(label, ": ", message, " (HTTP ", resp.status, ")");
  return httpError(resp.status, messageLines({first, replyHint(resp, !message.empty())}));
}

// Status 0 stands for an error without an HTTP status, such as a lost connection. So 0 and 503 are
// tried again, while 401 and 404 are final.
bool retryablePoll(const Error& err) {
  const int status = httpStatusOf(err);
  return status == 0 || status >= 500;
}

std::string failureReason(const std::string& reason) { return reason.empty() ? "extraction failed" : reason; }

// Both sides go through canonicalPath, so two spellings with the same canonical form match. The
// first match wins, and an empty string means none.
std::string findApp(const std::vector<managedApp>& apps, const std::string& path) {
  const std::string target = canonicalPath(path);
  for (const managedApp& a : apps)
    if (canonicalPath(a.pathPrefix) == target) return a.appId;
  return "";
}

Result<http::Request> api::authed(std::string method, std::string target, std::optional<std::string_view> body,
                                  const std::string& contentType) const {
  auto req = http::newRequest(std::move(method), std::move(target), body);
  if (!req) return req;
  if (auto s = http::setHeader(*req, "Authorization", "Bearer " + token_); !s) return failed(s.error());
  if (!contentType.empty()) {
    if (auto s = http::setHeader(*req, "Content-Type", contentType); !s) return failed(s.error());
  }
  return req;
}

Result<http::Response> api::sendExpecting(const http::Request& req, int expected, const std::string& label,
                                          http::ReadRule readExpected) const {
  // Copied because `req` is const and the read rule has to be added. With 201 expected, a 201 gets
  // the caller's rule and a 500 the small error limit.
  http::Request r = req;
  r.read = [expected, readExpected](int status) {
    return status == expected ? readExpected : http::ReadRule{kErrorReadLimit, false};
  };
  auto resp = client_->send(r);
  if (!resp) return resp;
  if (resp->status != expected) return failed(apiError(label, *resp));
  return resp;
}

// `fields` point at the caller's variables. After a failure some may already be filled, so callers
// drop them and return the error.
Status api::call(std::string method, std::string target, const std::optional<std::string>& body, int expected,
                 const std::string& label, std::initializer_list<json::Field> fields) const {
  // Every body this client sends is JSON; without a body there is no type.
  auto req = authed(std::move(method), std::move(target), body ? std::optional<std::string_view>(*body) : std::nullopt,
                    body ? "application/json" : "");
  if (!req) return failed(req.error());
  auto resp = sendExpecting(*req, expected, label, kOneValue);
  if (!resp) return failed(resp.error());
  auto v = replyValue(label, *resp);
  if (!v) return failed(v.error());
  if (auto s = json::readRecord(*v, fields); !s) return failed(badResponse(label, s.error()));
  return {};
}

Result<createdRelease> api::createRelease(const tagList& tags) const {
  std::optional<std::string> body;
  if (!tags.empty() || !appID_.empty()) {
    json::Object o = json::Object::object();
    if (!appID_.empty()) o["appId"] = appID_;
    if (!tags.empty()) o["tags"] = tags.toJSON();
    body = json::encode(o);
  }
  createdRelease out;
  if (auto s = call("POST", endpoint_, body, 201, "create release",
                    {{"releaseId", &out.releaseId}, {"uploadUrl", &out.uploadUrl}, {"url", &out.url}});
      !s)
    return failed(s.error());
  return out;
}

Status api::upload(const std::string& uploadURL, std::string_view archive, int archiveFile) const {
  if (text::trim(uploadURL).empty())
    return failed(plainError("the service named no upload URL: its create-release reply has no \"uploadUrl\""));
  // Built without authed, so the bearer token is not sent to the host the upload URL names.
  auto req = http::newRequest("PUT", uploadURL, archive);
  if (!req) return failed(req.error());
  if (auto s = http::setHeader(*req, "Content-Type", "application/zip"); !s) return s;
  req->read = [](int) { return http::ReadRule{0, false}; };
  // The upload URL is a capability: errors must not show its query.
  req->secretQuery = true;
  req->bodyName = "the upload";
  req->bodyFile = archiveFile;
  // However large the archive and slow the link, the upload goes on as long
  // as it moves.
  req->boundedByProgress = true;
  req->onSent = [this](uint64_t sent, uint64_t total) { report(Stage::sending, sent, total); };
  auto resp = client_->send(*req);
  if (!resp) return failed(resp.error());
  // Any 2xx counts, so 200, 201 and 204 all pass, unlike the one exact status that sendExpecting
  // demands.
  if (resp->status < 200 || resp->status > 299)
    return failed(plainError(messageLines(
        {text::cat("upload failed: HTTP ", resp->status), http::hintFor(*resp), uploadHint(resp->status)})));
  return {};
}

Result<releaseStatus> api::getReleaseStatus(const std::string& releaseID) const {
  std::string target = endpoint_ + "/" + releaseID;
  // A GET has no body here, so the app id travels in the query, escaped: a&b becomes a%26b and
  // cannot start a second parameter.
  if (!appID_.empty()) target += "?appId=" + url::formEscape(appID_);
  releaseStatus out;
  if (auto s = call("GET", target, std::nullopt, 200, "check release",
                    {{"status", &out.status}, {"failureReason", &out.failureReason}});
      !s)
    return failed(s.error());
  return out;
}

// The first poll goes out at once. With the default 2 s pause and 120 s limit, and replies that
// take no time, polls run at 0, 2, 4 and so on up to 120 s, where the clock is no longer below the
// deadline. `now` and `sleep` must be set; `cancelled` may be empty.
Status api::waitReady(const std::string& releaseID) const {
  const Clock::time_point deadline = poll_.now() + poll_.timeout;
  for (;;) {
    auto polled = getReleaseStatus(releaseID);
    if (!polled) {
      // A failed poll ends the wait if its error is final, time is up or the person stopped; the
      // error returned is then the poll's own, not the timeout message.
      if (!retryablePoll(polled.error()) || !(poll_.now() < deadline) || (poll_.cancelled && poll_.cancelled()))
        return failed(polled.error());
      poll_.sleep(poll_.interval);
      continue;
    }
    // Looked at before the deadline, so a release found ready on the last poll still succeeds. A
    // status other than ready and failed means keep waiting.
    if (polled->status == "ready") return {};
    if (polled->status == "failed")
      return failed(plainError(text::cat("release ", releaseID, " failed: ", failureReason(polled->failureReason))));
    if (!(poll_.now() < deadline))
      return failed(plainError(text::cat("timed out waiting for release ", releaseID, " to extract")));
    poll_.sleep(poll_.interval);
  }
}

Result<std::string> api::publish(const std::string& releaseID) const {
  json::Object o = json::Object::object();
  if (!appID_.empty()) o["appId"] = appID_;
  o["releaseId"] = releaseID;
  const std::string body = json::encode(o);
  auto req = authed("POST", publishURLFrom(endpoint_), body, "application/json");
  if (!req) return failed(req.error());
  auto resp = sendExpecting(*req, 200, "publish", kOneValue);
  if (!resp) return failed(resp.error());
  // The release is published whatever the body says; a body without a
  // usable URL only means there is no URL to report.
  std::string live;
  if (auto v = replyValue("publish", *resp)) {
    std::string u;
    if (json::readRecord(*v, {{"url", &u}})) live = u;
  }
  return live;
}

// Each step needs the one before: create gives the upload URL and release id, and publish needs
// the extraction to be over. The first failure ends the sequence.
Result<DeployResult> api::deploy(std::string_view archive, const tagList& tags, int archiveFile) const {
  report(Stage::requesting);
  auto created = createRelease(tags);
  if (!created) return failed(created.error());
  report(Stage::uploading, 0, archive.size());
  if (auto s = upload(created->uploadUrl, archive, archiveFile); !s) return failed(s.error());
  report(Stage::waiting);
  if (auto s = waitReady(created->releaseId); !s) return failed(s.error());
  // Stopped before the one request that makes it live: nothing is.
  if (poll_.cancelled && poll_.cancelled()) return failed(plainError("cancelled"));
  // Must come before the request: a cancelled command reads the last reported stage to tell
  // whether the release may be live.
  report(Stage::publishing);
  auto live = publish(created->releaseId);
  if (!live) return failed(live.error());
  return DeployResult{created->releaseId, live->empty() ? created->url : *live};
}

Result<std::vector<managedApp>> api::listApps() const {
  const std::string label = "list apps";
  auto req = authed("GET", appsURL(), std::nullopt, "");
  if (!req) return failed(req.error());
  auto resp = sendExpecting(*req, 200, label, kOneValue);
  if (!resp) return failed(resp.error());
  auto v = replyValue(label, *resp);
  if (!v) return failed(v.error());
  std::vector<managedApp> apps;
  // A null reply counts as an empty list; another kind that is not an array is an error.
  if (v->kind == json::Value::Kind::null) return apps;
  if (v->kind != json::Value::Kind::array)
    return failed(badResponse(label, plainError(text::cat("a ", json::kindName(v->kind),
                                                          " where a list of apps was expected"))));
  // Keeps the first bad entry's error and refuses the whole list for it. A shortened list could
  // hide an app from findApp, and ensureApp might then try to create it again.
  Status first;
  for (const json::Value& item : v->items) {
    managedApp a;
    auto s = json::readRecord(item, {{"appId", &a.appId}, {"pathPrefix", &a.pathPrefix}});
    if (!s && first) first = s;
    apps.push_back(std::move(a));
  }
  if (!first) return failed(badResponse(label, first.error()));
  return apps;
}

Result<std::string> api::createApp(const std::string& path, const std::string& name) const {
  json::Object o = json::Object::object();
  if (!name.empty()) o["name"] = name;
  o["pathPrefix"] = path;
  managedApp a;
  if (auto s = call("POST", appsURL(), json::encode(o), 201, "create app",
                    {{"appId", &a.appId}, {"pathPrefix", &a.pathPrefix}});
      !s)
    return failed(s.error());
  return a.appId;
}

Result<std::string> api::ensureApp(const std::string& path, const std::string& name, bool create) const {
  auto apps = listApps();
  if (!apps) return failed(apps.error());
  if (std::string id = findApp(*apps, path); !id.empty()) return id;
  if (!create) return failed(errf(code::kAppNotFound, text::cat("no app serves ", path, "; pass --create-app to create it")));
  auto created = createApp(path, name);
  if (created) return created;
  // Only a 409, a conflict, is worth a second look; if the new listing still lacks the path, the
  // 409 error itself is returned.
  if (httpStatusOf(created.error()) != 409) return created;
  // Someone else created it between our listing and our create.
  auto again = listApps();
  if (!again) return failed(again.error());
  if (std::string id = findApp(*again, path); !id.empty()) return id;
  return created;
}

Result<bool> api::deleteApp(const std::string& path) const {
  auto apps = listApps();
  if (!apps) return failed(apps.error());
  const std::string id = findApp(*apps, path);
  if (id.empty()) return false;
  auto req = authed("DELETE", appsURL() + "/" + id, std::nullopt, "");
  if (!req) return failed(req.error());
  // A 204 reply has no body, so the limit is zero bytes.
  auto resp = sendExpecting(*req, 204, "delete app", http::ReadRule{0, false});
  if (!resp) return failed(resp.error());
  return true;
}

}  // namespace vt
