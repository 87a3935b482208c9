#pragma once
// The service's URLs, all derived from the deploy endpoint (the releases
// URL): one home for how they are built.
#include <string>

#include "deployer/errors.h"
#include "deployer/http.h"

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

/// The line under an unexpected answer from one of these URLs that says
/// what to do about it, or "": the HTTP layer's (a proxy that refused its
/// credentials, a redirect that changed the method), else, for an answer
/// that is plainly not the service's (no JSON message from it, and a 404,
/// 405 or 501, or an HTML page below 500), that the endpoint is not the
/// service's.
std::string replyHint(const http::Response& resp, bool serviceSpoke);

}  // namespace vt
