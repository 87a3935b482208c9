#pragma once
// vt-devservice's command line, parsed into what the service and the token
// command need.
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/flags.h"

namespace vt::dev {

/// The usage text, made from the options' declarations.
const std::string& usageText();
/// The options `vt-devservice` and `vt-devservice token` declare, with how
/// each is documented.
std::vector<flags::FlagSet::Entry> serveOptions();
std::vector<flags::FlagSet::Entry> tokenOptions();

/// How the service runs.
struct ServeConfig {
  std::string listen = "127.0.0.1";
  int port = 8787;  ///< 0 picks a free one
  std::string dataDir = ".vt-devservice";
  std::string portFile;
  /// The origin handed out in upload and live URLs, without a trailing "/";
  /// empty: the address it listens on.
  std::string publicBase;
  std::string tlsCert, tlsKey;
  /// Where each request answered is logged, in the common log format: a
  /// file, "-" for standard output, or "" for nowhere.
  std::string accessLog;
  /// Uploads received and checked at once; more are answered 503.
  int maxUploads = 4;
  /// Connections served at once; more wait in the listen queue.
  unsigned maxConnections = 4096;
  /// When set, the token exchange refuses with this error and description.
  std::string refuseError, refuseDescription;
  /// Releases kept per app besides the live one.
  size_t keptReleases = 5;
  /// Releases never uploaded are forgotten this many seconds after they
  /// were made.
  long long unusedLifetime = 3600;
  /// A page path the release does not hold gets its index.html, for a
  /// single-page application's routes (--no-spa-fallback turns it off).
  bool spaFallback = true;
  /// Print the version and exit.
  bool version = false;
};

/// What `vt-devservice token` mints.
struct TokenConfig {
  std::string site, app, dataDir = ".vt-devservice", endpoint;
  long long lifetime = 0;  ///< seconds; 0 for the service's own lifetime
};

/// A parsed command line, or the exit code to end with at once (help: 0, an
/// option error: 2, printed to `err` already).
template <class C>
struct Parsed {
  std::optional<C> config;
  int exitCode = 0;
};

Parsed<ServeConfig> parseServe(const std::vector<std::string>& args, std::ostream& err);
Parsed<TokenConfig> parseToken(const std::vector<std::string>& args, std::ostream& err);

/// "90", "90s", "15m", "12h", "7d" as seconds, up to a year.
std::optional<long long> parseLifetime(const std::string& s);
/// A lifetime as a person says it: "15 minutes", "1 day".
std::string describeLifetime(long long seconds);

}  // namespace vt::dev
