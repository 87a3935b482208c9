#pragma once
// Authenticating as the CI job: recognising the CI system, obtaining the
// OIDC token it minted for the job, and exchanging that token at the service
// for a short-lived deploy token (OAuth 2.0 token exchange, RFC 8693).
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "deployer/endpoint.h"
#include "deployer/errors.h"
#include "deployer/http.h"
#include "deployer/target.h"
#include "deployer/token.h"

namespace vt {

struct ciProvider {
  std::string name;
  std::function<bool(const Getenv&)> detected;
  std::function<Result<std::string>(http::Client&, const Getenv&, const std::string& audience)> fetchToken;
};

/// True when every named variable, trimmed, is not empty.
std::function<bool(const Getenv&)> allSet(std::vector<std::string> names);
/// The named variable, trimmed.
std::function<Result<std::string>(http::Client&, const Getenv&, const std::string&)> envToken(std::string name);

/// Requests the job's OIDC token from the GitHub Actions token service for
/// `audience`. Every error has the code "ci_token_failed".
[[nodiscard]] Result<std::string> githubToken(http::Client& client, const Getenv& getenv, const std::string& audience);

/// The CI systems, in the order they are tried. Built once.
const std::vector<ciProvider>& providers();

/// The first provider whose detection test passes, or nullptr.
const ciProvider* detect(const Getenv& getenv);

/// What authenticating as the CI job gave: the deploy token, and the CI
/// system that vouched for the job.
struct Federated {
  std::string token;
  const ciProvider* provider = nullptr;
};

/// Hears of a secret the moment it is known, before it is sent anywhere.
using OnSecret = std::function<void(std::string_view)>;

/// Detects the CI system, obtains its OIDC token for the pinned endpoint's
/// origin and exchanges it at the service. The OIDC token and the deploy
/// token are handed to `onSecret` as soon as each is known.
[[nodiscard]] Result<Federated> federatedToken(http::Client& client, const Pin& pin, const Getenv& getenv,
                                               const siteTarget& target, const OnSecret& onSecret);

/// Exchanges `oidcToken` at `exchangeURL` for a deploy token (RFC 8693).
[[nodiscard]] Result<std::string> exchange(http::Client& client, const std::string& exchangeURL,
                                           const std::string& oidcToken, const siteTarget& target);

}  // namespace vt
