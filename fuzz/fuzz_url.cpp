// Site URLs, endpoints and their derived URLs, and the URL and query codecs.
#include <cstdint>
#include <cstdlib>

#include "deployer/client.h"
#include "deployer/oidc.h"
#include "platform/url.h"
#include "deployer/target.h"
#include "deployer/token.h"
#include "fake_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto site = vt::parseSiteURL(text)) {
    // A parsed site always names a scheme, a host and a path starting with "/".
    if (site->scheme.empty() || site->host.empty() || site->path.empty() || site->path[0] != '/') std::abort();
  }
  (void)vt::originOf(text);
  (void)vt::exchangeURLFrom(text);
  (void)vt::publishURLFrom(text);
  const auto parts = vt::fuzz::split(text, '\n', 3);
  const vt::Getenv env = [&parts](const std::string& name) {
    return name == "VANTREEL_URL" && parts.size() > 1 ? parts[1] : std::string();
  };
  vt::tokenClaims claims;
  claims.url = parts.back();
  (void)vt::resolveEndpoint(vt::pinnedFrom(parts[0], env), claims);
  (void)vt::resolvedTarget(parts[0], parts.back(), false, env);
  // Hiding passwords never shows more than it was given, and is stable.
  const std::string hidden = vt::url::hidePasswords(text);
  if (vt::url::hidePasswords(hidden) != hidden) std::abort();
  const auto pairs = vt::url::parseQuery(text);
  const std::string encoded = vt::url::encodeSorted(pairs);
  // Re-encoding is stable: what we encode decodes to the same pairs.
  if (vt::url::encodeSorted(vt::url::parseQuery(encoded)) != encoded) std::abort();
  return 0;
}
