#include "deployer/endpoint.h"

#include "deployer/platform/text.h"
#include "deployer/platform/url.h"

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

}  // namespace vt
