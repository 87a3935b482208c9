#include "devservice/config.h"

#include <ostream>

#include "platform/flags.h"
#include "platform/text.h"
#include "platform/url.h"
#include "devservice/sitename.h"

namespace vt::dev {

const char* const kUsage =
    "usage: vt-devservice [--listen ADDR] [--port N] [--data DIR] [--port-file FILE] [--public-url URL]\n"
    "                     [--max-uploads N] [--forget-unused-after DURATION] [--no-spa-fallback]\n"
    "                     [--tls-cert FILE --tls-key FILE] [--refuse-exchange ERROR [--refuse-description TEXT]]\n"
    "       vt-devservice token --site HOST [--app APP_ID] [--data DIR] [--endpoint URL] [--lifetime DURATION]\n"
    "       vt-devservice --version\n";

namespace {

// A number from `low` to `high`, or nullopt.
std::optional<int> parseNumber(const std::string& s, int low, int high) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int n = std::stoi(s);
  if (n < low || n > high) return std::nullopt;
  return n;
}

template <class C>
Parsed<C> optionError(std::ostream& err, const std::string& message) {
  err << "vt-devservice: " << message << "\n";
  return Parsed<C>{std::nullopt, 2};
}

}  // namespace

Parsed<ServeConfig> parseServe(const std::vector<std::string>& args, std::ostream& err) {
  ServeConfig c;
  std::string port = "8787", maxUploads = "4", publicURL, unused;
  flags::FlagSet set(err);
  set.text("listen", &c.listen);
  set.text("port", &port);
  set.text("data", &c.dataDir);
  set.text("port-file", &c.portFile);
  set.text("public-url", &publicURL);
  set.text("max-uploads", &maxUploads);
  set.text("forget-unused-after", &unused);
  set.text("tls-cert", &c.tlsCert);
  set.text("tls-key", &c.tlsKey);
  set.text("refuse-exchange", &c.refuseError);
  set.text("refuse-description", &c.refuseDescription);
  bool noSpaFallback = false;
  set.boolean({"no-spa-fallback"}, &noSpaFallback);
  set.boolean({"version"}, &c.version);
  set.setUsage([&err] { err << kUsage; });
  switch (set.parse(args)) {
    case flags::FlagSet::Outcome::help: return {std::nullopt, 0};
    case flags::FlagSet::Outcome::error: return {std::nullopt, 2};
    case flags::FlagSet::Outcome::ok: break;
  }
  c.spaFallback = !noSpaFallback;
  if (c.version) return {c, 0};
  const auto p = parseNumber(port, 0, 65535);
  if (!p) return optionError<ServeConfig>(err, "--port takes a number from 0 to 65535, not " + text::quote(port));
  c.port = *p;
  if (c.tlsCert.empty() != c.tlsKey.empty()) return optionError<ServeConfig>(err, "--tls-cert and --tls-key go together");
  const auto uploads = parseNumber(maxUploads, 1, 999);
  if (!uploads)
    return optionError<ServeConfig>(err, "--max-uploads takes a number from 1 to 999, not " + text::quote(maxUploads));
  c.maxUploads = *uploads;
  if (!unused.empty()) {
    const auto lifetime = parseLifetime(unused);
    if (!lifetime)
      return optionError<ServeConfig>(err, "--forget-unused-after takes a duration such as 90s, 15m or 1h, not " +
                                               text::quote(unused));
    c.unusedLifetime = *lifetime;
  }
  c.publicBase = text::trimTrailingSlashes(text::trim(publicURL));
  if (!c.publicBase.empty()) {
    const auto u = url::parse(c.publicBase);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->rawQuery.empty() ||
        u->hasFragment)
      return optionError<ServeConfig>(err, "--public-url takes an http or https URL without query, such as "
                                           "https://deploy.localhost:8443, not " + text::quote(publicURL));
  }
  if (!set.args().empty()) return optionError<ServeConfig>(err, "unexpected argument " + text::quote(set.args()[0]));
  return {c, 0};
}

Parsed<TokenConfig> parseToken(const std::vector<std::string>& args, std::ostream& err) {
  TokenConfig c;
  std::string lifetime;
  flags::FlagSet set(err);
  set.text("site", &c.site);
  set.text("app", &c.app);
  set.text("data", &c.dataDir);
  set.text("endpoint", &c.endpoint);
  set.text("lifetime", &lifetime);
  set.setUsage([&err] { err << kUsage; });
  switch (set.parse(args)) {
    case flags::FlagSet::Outcome::help: return {std::nullopt, 0};
    case flags::FlagSet::Outcome::error: return {std::nullopt, 2};
    case flags::FlagSet::Outcome::ok: break;
  }
  if (c.site.empty()) {
    err << "vt-devservice token: --site is required\n" << kUsage;
    return {std::nullopt, 2};
  }
  auto site = canonicalSite(c.site);
  if (!site) {
    err << "vt-devservice token: --site " << site.error().text() << "\n";
    return {std::nullopt, 2};
  }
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
  if (s.empty() || s.size() > 12) return std::nullopt;
  long long unit = 1;
  std::string digits = s;
  switch (s.back()) {
    case 's': unit = 1; digits.pop_back(); break;
    case 'm': unit = 60; digits.pop_back(); break;
    case 'h': unit = 3600; digits.pop_back(); break;
    case 'd': unit = 86400; digits.pop_back(); break;
    default: break;
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const long long n = std::stoll(digits);
  if (n <= 0 || n > 366LL * 86400 / unit) return std::nullopt;
  return n * unit;
}

std::string describeLifetime(long long seconds) {
  if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + (seconds == 86400 ? " day" : " days");
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + (seconds == 3600 ? " hour" : " hours");
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace vt::dev
