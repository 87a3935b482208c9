#pragma once
// Authenticating as the CI job: recognising the CI system, obtaining the
// OIDC token it minted for the job, and exchanging that token at the service
// for a short-lived deploy token (OAuth 2.0 token exchange, RFC 8693).
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "deployer/console.h"
#include "deployer/endpoint.h"
#include "deployer/errors.h"
#include "deployer/platform/http.h"
#include "deployer/target.h"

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

/// A deploy token, or an error together with the exit code to end with.
struct Exchanged {
  std::string token;
  int exitCode = 0;
  std::optional<Error> error;
};

/// Detects the CI system, obtains its OIDC token for the pinned endpoint's
/// origin and exchanges it. On success writes the login line to `out`.
/// The OIDC token and the deploy token are registered in `secrets` as soon
/// as they are known.
[[nodiscard]] Exchanged federatedToken(http::Client& client, const std::string& urlFlag, const Getenv& getenv,
                                       std::ostream& out, const siteTarget& target, Secrets& secrets);

[[nodiscard]] Exchanged exchange(http::Client& client, const std::string& exchangeURL, const std::string& oidcToken,
                                 const siteTarget& target);

/// " (trust NAME)" for a token with a trust claim, else "".
std::string trustSuffix(const std::string& token);

}  // namespace vt
