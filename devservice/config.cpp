/*
 * Turns the command lines of the serve and token commands into checked configs, and builds the
 * usage text from the same option declarations. A declare function binds each option to a config
 * field, or to plain text where the value still needs checking. The parse functions run the flag
 * set over the arguments, then check and convert that text in order and stop at the first error.
 * Each result pairs a config with a number: 0 for success or help, 2 for a refusal, with no config
 * on help or refusal. The usage text fills in empty configs just to read the declared entries
 * back.
 */
#include "devservice/config.h"

#include <ostream>
#include <sstream>
#include <tuple>

#include "platform/flags.h"
#include "platform/text.h"
#include "platform/url.h"
#include "devservice/sitename.h"

namespace vt::dev {

namespace {

// A number from `low` to `high`, or nullopt.
std::optional<int> parseNumber(const std::string& s, int low, int high) {
  // The length limit comes before std::stoi, which throws on a number too large for int; five
  // digits go up to 99999. Signs, spaces and decimals are refused, while leading zeros pass:
  // "00080" gives 80.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int n = std::stoi(s);
  if (n < low || n > high) return std::nullopt;
  return n;
}

// Writes one line and gives 2 without a config, the same result as when the flag set itself
// refuses the arguments.
template <class C>
Parsed<C> optionError(std::ostream& err, const std::string& message) {
  err << "vt-devservice: " << message << "\n";
  return Parsed<C>{std::nullopt, 2};
}

// The serve command's options as given, before they are checked.
struct ServeText {
  // Numbers stay text here so that parseServe can refuse a bad one in its own words and quote it.
  // The defaults go through the same checks as given values.
  std::string port = "8787", maxUploads = "4", maxConnections = "4096", publicURL, unused;
  bool noSpaFallback = false;
};

// The one declaration of each option: what it sets and how the usage text
// words it. The man page and the shell completions follow these (a test
// holds them to it).
void declareServe(flags::FlagSet& set, ServeConfig& c, ServeText& in) {
  using flags::Doc;
  // The set holds pointers into `c` and `in`, so both must outlive the parsing.
  set.text("listen", &c.listen, Doc{"addr", {"the IP address to listen on (127.0.0.1)"}});
  set.text("port", &in.port, Doc{"n", {"the port (8787); 0 picks a free one"}});
  set.text("data", &c.dataDir, Doc{"dir", {"its data folder (.vt-devservice)"}});
  set.text("port-file", &c.portFile, Doc{"file", {"write the port to this file once it listens"}});
  set.text("public-url", &in.publicURL,
           Doc{"url", {"the origin it hands out, behind a reverse proxy or TLS front;", "live URLs are then under /s/"}});
  set.text("max-uploads", &in.maxUploads, Doc{"n", {"uploads received and checked at once (4); more get 503"}});
  set.text("max-connections", &in.maxConnections,
           Doc{"n", {"connections served at once (4096); more wait to be accepted"}});
  set.text("forget-unused-after", &in.unused,
           Doc{"duration", {"forget a release never uploaded this long after it was made (1h)"}});
  set.boolean({"no-spa-fallback"}, &in.noSpaFallback,
              Doc{"", {"a page path the release does not hold gets 404, not its index.html"}});
  set.text("access-log", &c.accessLog,
           Doc{"file", {"append a line for each request, in the common log format, to", "this file (- for standard output)"}});
  set.text("tls-cert", &c.tlsCert, Doc{"file", {"serve HTTPS with this certificate (PEM) ..."}});
  set.text("tls-key", &c.tlsKey, Doc{"file", {"... and this key"}});
  set.text("refuse-exchange", &c.refuseError, Doc{"error", {"make the token exchange refuse with this error"}});
  set.text("refuse-description", &c.refuseDescription, Doc{"text", {"... and this description"}});
  set.boolean({"version"}, &c.version, Doc{"", {"print the version and exit"}});
}

void declareToken(flags::FlagSet& set, TokenConfig& c, std::string& lifetime) {
  using flags::Doc;
  set.text("site", &c.site, Doc{"host", {"the site the token deploys to (required)"}});
  set.text("app", &c.app, Doc{"id", {"scope the token to this app"}});
  set.text("data", &c.dataDir, Doc{"dir", {"the service's data folder (.vt-devservice)"}});
  set.text("endpoint", &c.endpoint, Doc{"url", {"the endpoint to name (the running service's)"}});
  set.text("lifetime", &lifetime, Doc{"duration", {"how long it lives (15m); up to a year, such as 12h or 7d"}});
}

// `Extra` is deduced from the declare function's remaining parameters: ServeText for declareServe,
// std::string for declareToken. The tuple supplies an empty one of each, so one template serves
// both signatures. No arguments are parsed here.
template <class C, class... Extra>
std::vector<flags::FlagSet::Entry> entriesOf(void (*declare)(flags::FlagSet&, C&, Extra&...)) {
  std::ostringstream none;
  flags::FlagSet set(none);
  C config;
  std::tuple<Extra...> extra;
  std::apply([&](Extra&... e) { declare(set, config, e...); }, extra);
  return set.entries();
}

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid.
const std::string& usageText() {
  static const std::string text = [] {
    // Each option with its value's name, its description from the 30th
    // column.
    auto list = [](const std::vector<flags::FlagSet::Entry>& entries) {
      // With the indent of 2, descriptions start after 29 characters. "--port N" has 8 characters
      // and gets 19 spaces; "--forget-unused-after DURATION" has 30, so its description goes on
      // the next line.
      constexpr size_t kLabelWidth = 27;
      std::string out;
      for (const auto& e : entries) {
        std::string label = "--" + e.names[0];
        if (!e.doc.valueName.empty()) label += " " + text::toUpper(e.doc.valueName);
        // A label too long for its column has its description below it.
        out += "  " + label +
               (label.size() < kLabelWidth ? std::string(kLabelWidth - label.size(), ' ')
                                           : "\n" + std::string(2 + kLabelWidth, ' '));
        // The first help line continues the label's line or the padding already written; later
        // ones need their own indent.
        for (size_t i = 0; i < e.doc.help.size(); ++i)
          out += (i == 0 ? "" : std::string(2 + kLabelWidth, ' ')) + e.doc.help[i] + "\n";
      }
      return out;
    };
    return "usage: vt-devservice [options]\n"
           "       vt-devservice token --site HOST [options]\n"
           "\n"
           "Options:\n" +
           list(serveOptions()) +
           "\n"
           "Options of vt-devservice token:\n" +
           list(tokenOptions());
  }();
  return text;
}

std::vector<flags::FlagSet::Entry> serveOptions() { return entriesOf(&declareServe); }
std::vector<flags::FlagSet::Entry> tokenOptions() { return entriesOf(&declareToken); }

Parsed<ServeConfig> parseServe(const std::vector<std::string>& args, std::ostream& err) {
  ServeConfig c;
  ServeText in;
  flags::FlagSet set(err);
  declareServe(set, c, in);
  set.setUsage([&err] { err << usageText(); });
  switch (set.parse(args)) {
    case flags::FlagSet::Outcome::help: return {std::nullopt, 0};
    case flags::FlagSet::Outcome::error: return {std::nullopt, 2};
    case flags::FlagSet::Outcome::ok: break;
  }
  std::string& port = in.port;
  std::string& maxUploads = in.maxUploads;
  std::string& unused = in.unused;
  std::string& publicURL = in.publicURL;
  const bool noSpaFallback = in.noSpaFallback;
  c.spaFallback = !noSpaFallback;
  // Returns before the checks below, so --version works even beside a bad port.
  if (c.version) return {c, 0};
  const auto p = parseNumber(port, 0, 65535);
  if (!p) return optionError<ServeConfig>(err, "--port takes a number from 0 to 65535, not " + text::quote(port));
  c.port = *p;
  // True when just one of the two is given; both or neither pass.
  if (c.tlsCert.empty() != c.tlsKey.empty()) return optionError<ServeConfig>(err, "--tls-cert and --tls-key go together");
  const auto uploads = parseNumber(maxUploads, 1, 999);
  if (!uploads)
    return optionError<ServeConfig>(err, "--max-uploads takes a number from 1 to 999, not " + text::quote(maxUploads));
  c.maxUploads = *uploads;
  const auto connections = parseNumber(in.maxConnections, 16, 65536);
  if (!connections)
    return optionError<ServeConfig>(err, "--max-connections takes a number from 16 to 65536, not " +
                                             text::quote(in.maxConnections));
  c.maxConnections = static_cast<unsigned>(*connections);
  // Without the option the config keeps its own default lifetime.
  if (!unused.empty()) {
    const auto lifetime = parseLifetime(unused);
    if (!lifetime)
      return optionError<ServeConfig>(err, "--forget-unused-after takes a duration such as 90s, 15m or 1h, not " +
                                               text::quote(unused));
    c.unusedLifetime = *lifetime;
  }
  // The trimmed form is what gets checked and kept, while a refusal quotes the text as given. A
  // value of blanks alone becomes empty and counts as not given.
  c.publicBase = text::trimTrailingSlashes(text::trim(publicURL));
  if (!c.publicBase.empty()) {
    const auto u = url::parse(c.publicBase);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->rawQuery.empty() ||
        u->hasFragment)
      return optionError<ServeConfig>(err, "--public-url takes an http or https URL without query, such as "
                                           "https://deploy.localhost:8443, not " + text::quote(publicURL));
  }
  // Checked last, so a bad option value is reported before a stray argument; just the first stray
  // one is named.
  if (!set.args().empty()) return optionError<ServeConfig>(err, "unexpected argument " + text::quote(set.args()[0]));
  return {c, 0};
}

Parsed<TokenConfig> parseToken(const std::vector<std::string>& args, std::ostream& err) {
  TokenConfig c;
  std::string lifetime;
  flags::FlagSet set(err);
  declareToken(set, c, lifetime);
  set.setUsage([&err] { err << usageText(); });
  switch (set.parse(args)) {
    case flags::FlagSet::Outcome::help: return {std::nullopt, 0};
    case flags::FlagSet::Outcome::error: return {std::nullopt, 2};
    case flags::FlagSet::Outcome::ok: break;
  }
  // The one check here that prints the whole usage text as well; the later ones give a single
  // line.
  if (c.site.empty()) {
    err << "vt-devservice token: --site is required\n" << usageText();
    return {std::nullopt, 2};
  }
  auto site = canonicalSite(c.site);
  if (!site) {
    err << "vt-devservice token: --site " << site.error().text() << "\n";
    return {std::nullopt, 2};
  }
  // From here on the config holds the canonical form, not the spelling given.
  c.site = std::move(*site);
  if (!lifetime.empty()) {
    const auto parsed = parseLifetime(lifetime);
    if (!parsed) {
      err << "vt-devservice token: --lifetime takes a duration such as 90s, 15m, 12h or 7d (at most a year), not "
          << text::quote(lifetime) << "\n";
      return {std::nullopt, 2};
    }
    c.lifetime = *parsed;
  }
  return {c, 0};
}

std::optional<long long> parseLifetime(const std::string& s) {
  // At most 12 characters keeps std::stoll below within range.
  if (s.empty() || s.size() > 12) return std::nullopt;
  long long unit = 1;
  std::string digits = s;
  // A bare number counts as seconds, so "90" and "90s" both give 90.
  switch (s.back()) {
    case 's': unit = 1; digits.pop_back(); break;
    case 'm': unit = 60; digits.pop_back(); break;
    case 'h': unit = 3600; digits.pop_back(); break;
    case 'd': unit = 86400; digits.pop_back(); break;
    default: break;
  }
  // Refuses a unit alone, such as "m", and also "-5m", "1.5h" and "1h30m".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long long n = std::stoll(digits);
  // Dividing the limit, instead of multiplying `n`, rules out overflow. The limit is 366 days in
  // any unit: "366d" and "8784h" pass, "367d" and "8785h" do not. Zero is refused too.
  if (n <= 0 || n > 366LL * 86400 / unit) return std::nullopt;
  return n * unit;
}

// Uses the largest unit that divides evenly, so nothing is rounded: 86400 gives "1 day", 90000 "25
// hours", 5400 "90 minutes" and 61 "61 seconds". The tests must run from days down to minutes,
// since a whole number of days is also a whole number of hours.
std::string describeLifetime(long long seconds) {
  if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + (seconds == 86400 ? " day" : " days");
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + (seconds == 3600 ? " hour" : " hours");
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace vt::dev
