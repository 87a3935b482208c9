#pragma once
// The service's URLs, all derived from the deploy endpoint (the releases
// URL): one home for how they are built.
#include <string>

#include "deployer/errors.h"

namespace vt {

/// The endpoint without trailing slashes and without one final "/releases".
std::string serviceBase(const std::string& endpoint);
/// Where releases are published: the service base and "/publish".
std::string publishURLFrom(const std::string& endpoint);
/// Where apps are listed and created: the service base and "/apps".
std::string appsURLFrom(const std::string& endpoint);
/// Where the CI token exchange happens: the service base and "/oidc/token".
std::string exchangeURLFrom(const std::string& endpoint);
/// scheme://host[:port] of the endpoint; "bad_endpoint" without both.
[[nodiscard]] Result<std::string> originOf(const std::string& endpoint);

}  // namespace vt
