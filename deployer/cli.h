#pragma once
// The program's entry below main: options, help, version, the order of
// checks, and how every outcome is reported.
#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "deployer/errors.h"
#include "deployer/platform/flags.h"
#include "deployer/platform/http.h"
#include "deployer/platform/json.h"
#include "deployer/tags.h"
#include "deployer/target.h"

namespace vt {

/// What the commands need from the outside world beyond streams and the
/// environment: a way to make the command's HTTP client, a clock and a pause.
struct Platform {
  std::function<std::unique_ptr<http::Client>(const Getenv&)> makeClient;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

/// The real platform: libcurl with the 60-second limit, the system clock and
/// a real pause.
Platform realPlatform();

/// Runs vt-deploy with the arguments after the program name and gives the
/// exit code. Nothing below it touches the process.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        const Getenv& getenv);
int runWith(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
            const Getenv& getenv, const Platform& platform);

/// The command line after parsing.
struct options {
  std::string siteURL, trust, url;
  bool createApp = false, deleteApp = false, yes = false, y = false, version = false, json = false,
       requireURLMatch = false;
  tagList tags;
  std::vector<std::string> args;  ///< the positional arguments
};

/// Parses the command line with the "vt-deploy" option set. Parse errors and
/// help go to `err`, followed by the help text.
flags::FlagSet::Outcome parseOptions(const std::vector<std::string>& args, std::ostream& err, options& o);

/// Writes one compact JSON object and a line feed.
void writeJSON(std::ostream& w, const json::Object& value);

/// Reports failures once, as a text line on stderr or, in JSON mode, as the
/// error envelope on stdout, and gives back the exit code the caller chose.
class Reporter {
 public:
  Reporter(bool json, std::ostream& out, std::ostream& err) : json_(json), out_(out), err_(err) {}
  int fail(int code, const Error& err) const;
  bool json() const { return json_; }
  std::ostream& out() const { return out_; }
  std::ostream& err() const { return err_; }
  /// Where a person watches the command: stdout, or stderr in JSON mode.
  std::ostream& human() const { return json_ ? err_ : out_; }

 private:
  bool json_;
  std::ostream& out_;
  std::ostream& err_;
};

/// Asks "Proceed? [y/N] " and reads one line: true for y or yes in any case.
bool confirm(std::istream& in, std::ostream& out);

extern const char* const kHelpText;

}  // namespace vt
