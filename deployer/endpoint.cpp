/*
 * Derives the service's URLs from the one configured endpoint by cutting it back to a shared base
 * and appending a fixed path, and words a hint for answers that seem to come from elsewhere.
 */
#include "deployer/endpoint.h"

#include "platform/text.h"
#include "platform/url.h"

namespace vt {

std::string serviceBase(const std::string& endpoint) {
  std::string base = text::trimTrailingSlashes(endpoint);
  if (text::hasSuffix(base, "/releases")) base.resize(base.size() - 9);
  return base;
}

std::string publishURLFrom(const std::string& endpoint) { return serviceBase(endpoint) + "/publish"; }

std::string appsURLFrom(const std::string& endpoint) { return serviceBase(endpoint) + "/apps"; }

std::string exchangeURLFrom(const std::string& endpoint) { return serviceBase(endpoint) + "/oidc/token"; }

Result<std::string> originOf(const std::string& endpoint) {
  auto u = url::parse(text::trim(endpoint));
  if (!u || u->scheme.empty() || u->host.empty())
    return failed(errf(code::kBadEndpoint, text::cat(text::quote(endpoint), " is not a valid deploy endpoint URL")));
  return u->scheme + "://" + u->host;
}

std::string replyHint(const http::Response& resp, bool serviceSpoke) {
  if (std::string hint = http::hintFor(resp); !hint.empty()) return hint;
  if (serviceSpoke) return "";
  const std::string type = text::toLower(resp.contentType);
  const bool html = text::hasPrefix(type, "text/html") || text::hasPrefix(text::trim(resp.body), "<");
  // A front's own error page for a backend that is down (502, 503) is no
  // sign of a wrong URL.
  const bool wrongPlace = resp.status == 404 || resp.status == 405 || resp.status == 501;
  // A 404 gets the hint whatever its body, a 200 only when it looks like HTML, and a 503 never.
  if (!wrongPlace && !(html && resp.status < 500)) return "";
  return "this answer is not the deploy service's: the endpoint (--url, VANTREEL_URL or the token's url claim) must be "
         "its releases URL, such as https://deploy.example.com/v1/releases";
}

}  // namespace vt
