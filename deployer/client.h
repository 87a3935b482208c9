#pragma once
// The deploy service client: one record holding the client, endpoint and
// token, the request conventions every call follows, the release lifecycle
// and app management.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deployer/endpoint.h"
#include "deployer/errors.h"
#include "deployer/http.h"
#include "platform/json.h"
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

/// A step of the release sequence, reported as it starts; `sending` is
/// reported again and again while the archive goes out.
enum class Stage { requesting, uploading, sending, waiting, publishing };

struct Progress {
  Stage stage = Stage::requesting;
  uint64_t done = 0;   ///< sending: bytes of the archive sent so far
  uint64_t total = 0;  ///< uploading and sending: the archive's size
};

using OnProgress = std::function<void(const Progress&)>;

/// How the release sequence waits for extraction: the pause between status
/// polls, how long it may take in all, the clock and pause it uses, and
/// whether the person stopped the command (no poll is tried again then).
struct PollPolicy {
  std::chrono::milliseconds interval = kPollInterval;
  std::chrono::milliseconds timeout = kReleaseTimeout;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> cancelled = {};
};

/// The deploy service as one command sees it: its client, the endpoint, the
/// bearer token, the app the releases are for (none when the token names
/// it), how to wait for extraction and who hears of each step.
class api {
 public:
  api(http::Client& client, std::string endpoint, std::string token, PollPolicy poll, OnProgress progress = {});

  /// The same service, for the releases of the app `appID`.
  [[nodiscard]] api forApp(std::string appID) const;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& appID() const { return appID_; }
  std::string appsURL() const;

  /// A request carrying the bearer token, and Content-Type when given.
  [[nodiscard]] Result<http::Request> authed(std::string method, std::string url,
                                             std::optional<std::string_view> body,
                                             const std::string& contentType) const;

  [[nodiscard]] Result<createdRelease> createRelease(const tagList& tags) const;
  /// `archiveFile`: a file that holds the archive's bytes too, sent from
  /// there (see http::Request::bodyFile), or -1.
  [[nodiscard]] Status upload(const std::string& uploadURL, std::string_view archive, int archiveFile = -1) const;
  [[nodiscard]] Result<releaseStatus> getReleaseStatus(const std::string& releaseID) const;
  [[nodiscard]] Status waitReady(const std::string& releaseID) const;
  [[nodiscard]] Result<std::string> publish(const std::string& releaseID) const;
  /// Create, upload, wait for extraction, publish: each step reported as it starts.
  [[nodiscard]] Result<DeployResult> deploy(std::string_view archive, const tagList& tags, int archiveFile = -1) const;

  [[nodiscard]] Result<std::vector<managedApp>> listApps() const;
  [[nodiscard]] Result<std::string> createApp(const std::string& path, const std::string& name) const;
  /// The id of the app serving `path`, created when `create` allows it.
  [[nodiscard]] Result<std::string> ensureApp(const std::string& path, const std::string& name, bool create) const;
  /// Whether an app was deleted; a path with no app is not an error.
  [[nodiscard]] Result<bool> deleteApp(const std::string& path) const;

 private:
  void report(Stage stage, uint64_t done = 0, uint64_t total = 0) const;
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

  http::Client* client_;
  std::string endpoint_;  // the releases endpoint, without a trailing "/"
  std::string token_;
  std::string appID_;
  PollPolicy poll_;
  OnProgress progress_;
};

/// An httpError from a reply with an unexpected status, with the service's
/// "message" when its body (first 4096 bytes) carries one.
[[nodiscard]] Error apiError(const std::string& label, const http::Response& resp);

/// False exactly for an httpError (or a wrapper of one) below 500.
bool retryablePoll(const Error& err);
std::string failureReason(const std::string& reason);

std::string findApp(const std::vector<managedApp>& apps, const std::string& path);

}  // namespace vt
