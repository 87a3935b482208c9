#pragma once
// Where a command meets the outside world: the platform it runs on (HTTP
// client, clock, pause) and the console it reports to. Every line a command
// prints passes through the Reporter, which is the one place that masks the
// run's secrets and keeps text from the network from driving the terminal.
#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "deployer/client.h"
#include "deployer/errors.h"
#include "deployer/platform/env.h"
#include "deployer/platform/files.h"
#include "deployer/platform/http.h"
#include "deployer/platform/json.h"
#include "deployer/zip.h"

namespace vt {

/// Which standard streams are terminals. main asks the system; a test says.
struct Terminals {
  bool in = false, out = false, err = false;
};

/// What the commands need from the outside world beyond streams and the
/// environment: a way to make the command's HTTP client, a clock, a pause,
/// and which of the streams a person is looking at.
struct Platform {
  std::function<std::unique_ptr<http::Client>(const Getenv&)> makeClient;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  /// The paths a command reads: the folder it packs or the .zip it sends.
  fs::FileSystem* files = nullptr;
  Terminals terminals;
};

/// The network's time limits: each request's total time, and how long an
/// upload may go without moving a byte. A test may lower them.
struct Limits {
  std::chrono::milliseconds request{60000};
  std::chrono::milliseconds stall{60000};
};

/// The real platform: libcurl with `limits`, the system clock, a real
/// pause and the operating system's file system; no stream is a terminal
/// until main says so.
Platform realPlatform(Limits limits = {});

/// The variables that hold a credential as their whole value.
inline constexpr std::string_view kCredentialVariables[] = {
    "VANTREEL_TOKEN", "VANTREEL_OIDC_TOKEN", "BITBUCKET_STEP_OIDC_TOKEN", "ACTIONS_ID_TOKEN_REQUEST_TOKEN"};
/// The variables that hold a URL whose password is a credential.
inline constexpr std::string_view kURLVariables[] = {"VANTREEL_URL", "VANTREEL_SITE_URL", "ACTIONS_ID_TOKEN_REQUEST_URL",
                                                     "HTTPS_PROXY",  "https_proxy",       "HTTP_PROXY",
                                                     "http_proxy"};

/// The secrets of one run: each is registered when it is obtained and
/// masked as "***" wherever it would appear in output, the way CI systems
/// mask secrets in their logs.
class Secrets {
 public:
  /// Texts shorter than this are too common to mask by their value.
  static constexpr size_t kShortest = 4;
  /// Registers `secret`, unless it is shorter than kShortest.
  void add(std::string_view secret);
  /// Registers the password of a URL (as written and percent-decoded).
  void addURLPassword(std::string_view url);
  /// Registers every credential the environment holds: deploy and OIDC
  /// tokens, the Actions request credential, and the passwords of the
  /// endpoint, site and proxy URLs.
  void addFromEnvironment(const Getenv& getenv);
  /// `text` with every URL's password and every registered secret
  /// replaced by "***".
  std::string mask(std::string_view text) const;
  /// `value` with every string in it masked.
  json::Object maskJSON(const json::Object& value) const;

 private:
  std::vector<std::string> known_;  // longest first
};

/// Whether a person watches stderr on a terminal that can redraw a line:
/// it is a terminal, and TERM names one that is not "dumb".
bool liveTerminal(const Terminals& terminals, const Getenv& getenv);

/// Reports a command's outcome. Its streams mask the run's secrets and, in
/// text mode, show control characters as visible escapes; standard output
/// in JSON mode carries only JSON, written through writeJSON. On a live
/// terminal, long work shows one transient status line on stderr, redrawn
/// in place and erased before any other line is written; elsewhere nothing
/// of it is written at all.
class Reporter {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  /// `live`: stderr is a terminal that can show the status line, read
  /// through `now`.
  Reporter(bool json, std::ostream& out, std::ostream& err, bool live = false, Now now = {});
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  /// Reports a failure once, as "error: ..." on stderr or, in JSON mode, as
  /// the error envelope on stdout, and gives back the exit code chosen by
  /// the caller.
  int fail(int code, const Error& err) const;
  /// Writes one compact JSON object and a line feed to stdout.
  void writeJSON(const json::Object& value) const;
  /// Reports a step of the release sequence: its line on stderr as it
  /// starts, and the upload's progress on the status line.
  void progress(const Progress& p) const;
  /// Shows how far packing has come on the status line.
  void packing(const Packed& p) const;

  bool json() const { return json_; }
  std::ostream& out() const;
  std::ostream& err() const;
  /// Where a person watches the command: stdout, or stderr in JSON mode.
  std::ostream& human() const { return json_ ? err() : out(); }
  Secrets& secrets() const { return *secrets_; }

 private:
  class SafeText;
  class StatusLine;
  bool json_;
  std::ostream& rawOut_;
  std::unique_ptr<StatusLine> status_;
  // The upload as the status line last showed it.
  mutable std::chrono::steady_clock::time_point sendingSince_{};
  mutable uint64_t sent_ = 0;
  std::unique_ptr<Secrets> secrets_;
  std::unique_ptr<SafeText> outBuf_, errBuf_;
  std::unique_ptr<std::ostream> out_, err_;
};

/// Writes one compact JSON object and a line feed.
void writeJSON(std::ostream& w, const json::Object& value);

/// The line a person reads when a step of the release sequence starts, or
/// "" for a step that has no line of its own.
std::string describe(const Progress& p);

/// The status line while an archive goes out, given how long it has taken.
std::string sendingLine(const Progress& p, std::chrono::milliseconds elapsed);
/// The status line while a folder is packed.
std::string packingLine(const Packed& p);

enum class Answer { yes, no, none };

/// Asks "Proceed? [y/N] " and reads one line: yes for y or yes in any case,
/// none when the input ends before a single byte of an answer, no otherwise.
Answer confirm(std::istream& in, std::ostream& out);

}  // namespace vt
