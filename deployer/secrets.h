#pragma once
// The secrets of one run, registered the moment each is known and masked
// wherever output is made, so that no later message can leak one.
#include <string>
#include <string_view>
#include <vector>

#include "deployer/env.h"
#include "platform/json.h"

namespace vt {

/// The variables that hold a credential as their whole value.
inline constexpr std::string_view kCredentialVariables[] = {env::kToken, env::kGitLabToken, env::kBitbucketToken,
                                                            env::kGitHubRequestToken};
/// The variables that hold a URL whose password is a credential.
inline constexpr std::string_view kURLVariables[] = {env::kURL,    env::kSiteURL,  env::kGitHubRequestURL,
                                                     "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                     "http_proxy"};

/// The secrets of one run: each is registered when it is obtained and
/// masked as "***" wherever it would appear in output, the way CI systems
/// mask secrets in their logs.
class Secrets {
 public:
  /// Texts shorter than this are too common to mask by their value.
  static constexpr size_t kShortest = 4;
  /// Registers `secret`, unless it is shorter than kShortest.
  void add(std::string_view secret);
  /// Registers the password of a URL (as written and percent-decoded).
  void addURLPassword(std::string_view url);
  /// Registers every credential the environment holds: deploy and OIDC
  /// tokens, the Actions request credential, and the passwords of the
  /// endpoint, site and proxy URLs.
  void addFromEnvironment(const Getenv& getenv);
  /// `text` with every URL's password and every registered secret
  /// replaced by "***".
  std::string mask(std::string_view text) const;
  /// `value` with every string in it masked.
  json::Object maskJSON(const json::Object& value) const;

 private:
  std::vector<std::string> known_;  // longest first
};

}  // namespace vt
