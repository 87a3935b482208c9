#pragma once
// The deploy service client: one record holding the client, endpoint and
// token, the request conventions every call follows, the release lifecycle
// and app management.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deployer/endpoint.h"
#include "deployer/errors.h"
#include "deployer/platform/http.h"
#include "deployer/platform/json.h"
#include "deployer/tags.h"
#include "deployer/target.h"

namespace vt {

using Clock = std::chrono::steady_clock;

/// The pause between release-status polls, and how long a release may take
/// to extract before the deploy gives up.
inline constexpr std::chrono::milliseconds kPollInterval = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kReleaseTimeout = std::chrono::seconds(120);

struct createdRelease {
  std::string releaseId, uploadUrl, url;
};

struct releaseStatus {
  std::string status, failureReason;
};

struct managedApp {
  std::string appId, pathPrefix;
};

struct DeployResult {
  std::string releaseId, url;
};

struct api {
  http::Client* client = nullptr;
  std::string endpoint;  ///< the releases endpoint, without a trailing "/"
  std::string token;     ///< the bearer token of every authenticated request
  std::string appID;     ///< the target app, or empty when the token names it
  std::chrono::milliseconds pollInterval{0};
  std::chrono::milliseconds timeout{0};
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(const std::string&)> progress;

  /// A request carrying the bearer token, and Content-Type when given.
  [[nodiscard]] Result<http::Request> authed(std::string method, std::string url,
                                             std::optional<std::string_view> body,
                                             const std::string& contentType) const;
  std::string appsURL() const;

  [[nodiscard]] Result<createdRelease> createRelease(const tagList& tags) const;
  [[nodiscard]] Status upload(const std::string& uploadURL, std::string_view archive) const;
  [[nodiscard]] Result<releaseStatus> getReleaseStatus(const std::string& releaseID) const;
  [[nodiscard]] Status waitReady(const std::string& releaseID) const;
  [[nodiscard]] Result<std::string> publish(const std::string& releaseID) const;
  /// Create, upload, wait for extraction, publish: one progress line before each.
  [[nodiscard]] Result<DeployResult> deploy(std::string_view archive, const tagList& tags) const;

  [[nodiscard]] Result<std::vector<managedApp>> listApps() const;
  [[nodiscard]] Result<std::string> createApp(const std::string& path, const std::string& name) const;
  /// The id of the app serving `path`, created when `create` allows it.
  [[nodiscard]] Result<std::string> ensureApp(const std::string& path, const std::string& name, bool create) const;
  /// Whether an app was deleted; a path with no app is not an error.
  [[nodiscard]] Result<bool> deleteApp(const std::string& path) const;

 private:
  // Sends `req`; a reply with another status than `expected` becomes an
  // httpError. `readExpected` says how the expected reply's body is read;
  // any other reply keeps its first 4096 bytes.
  [[nodiscard]] Result<http::Response> sendExpecting(const http::Request& req, int expected, const std::string& label,
                                                     http::ReadRule readExpected) const;
  // The whole convention for a call whose reply is one record: an authed
  // request, the expected status, and the reply's first JSON value read into
  // `fields`; a reply that does not decode is "<label>: bad response: ...".
  [[nodiscard]] Status call(std::string method, std::string url, const std::optional<std::string>& body, int expected,
                            const std::string& label, std::initializer_list<json::Field> fields) const;
};

/// An httpError from a reply with an unexpected status, with the service's
/// "message" when its body (first 4096 bytes) carries one.
[[nodiscard]] Error apiError(const std::string& label, const http::Response& resp);

/// False exactly for an httpError (or a wrapper of one) below 500.
bool retryablePoll(const Error& err);
std::string failureReason(const std::string& reason);

std::string findApp(const std::vector<managedApp>& apps, const std::string& path);

}  // namespace vt
