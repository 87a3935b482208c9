#pragma once
// The environment as the program sees it: a lookup passed down from main,
// giving "" for a variable that is not set.
#include <functional>
#include <string>

namespace vt {

using Getenv = std::function<std::string(const std::string&)>;

/// The variables the tool reads, each named once: its own, and those in
/// which each CI system hands a job its identity.
namespace env {
inline constexpr const char* kToken = "VANTREEL_TOKEN";
inline constexpr const char* kURL = "VANTREEL_URL";
inline constexpr const char* kSiteURL = "VANTREEL_SITE_URL";
/// GitHub Actions: where the job asks for its OIDC token, and with what.
inline constexpr const char* kGitHubRequestURL = "ACTIONS_ID_TOKEN_REQUEST_URL";
inline constexpr const char* kGitHubRequestToken = "ACTIONS_ID_TOKEN_REQUEST_TOKEN";
/// GitLab CI: the id_token the job declares under this name.
inline constexpr const char* kGitLabToken = "VANTREEL_OIDC_TOKEN";
/// Bitbucket Pipelines, with `oidc: true`.
inline constexpr const char* kBitbucketToken = "BITBUCKET_STEP_OIDC_TOKEN";
}  // namespace env

}  // namespace vt
