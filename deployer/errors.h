#pragma once
// The program's errors: three kinds share the one error type. A cliError
// carries a machine-readable code, an httpError carries the status of an
// unexpected service reply, and a plain error (a platform or transport
// failure) carries neither. Here are the codes, what each means and the
// exit code it leads to, and the checks that walk a chain of causes.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vt {

/// Exit codes: success, a deploy or delete that actually failed, and a
/// configuration error (options, the path, the token, the endpoint, trust).
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitConfig = 2;
/// The person at the terminal stopped the command with Ctrl-C: the code a
/// shell gives a command that SIGINT ended.
inline constexpr int kExitCancelled = 130;

/// The codes of cliErrors, each with when it is used and the exit code it
/// normally leads to (exitCodeFor).
namespace code {
/// A forbidden or incomplete combination of options, or not exactly one path. Exit 2.
inline constexpr std::string_view kBadUsage = "bad_usage";
/// A site URL given while VANTREEL_TOKEN names the target already. Exit 2.
inline constexpr std::string_view kTargetNotSettable = "target_not_settable";
/// The site URL lacks a scheme or host, or has a query or fragment. Exit 2.
inline constexpr std::string_view kBadSiteURL = "bad_site_url";
/// The path cannot be read, is a file that is not a .zip, or is a folder without files. Exit 2.
inline constexpr std::string_view kPathError = "path_error";
/// No VANTREEL_TOKEN and no CI system detected. Exit 2.
inline constexpr std::string_view kTokenNotSet = "token_not_set";
/// No OIDC token was obtained from the detected CI system. Exit 2.
inline constexpr std::string_view kCITokenFailed = "ci_token_failed";
/// No endpoint is pinned and none can come from a token. Exit 2.
inline constexpr std::string_view kNoEndpoint = "no_endpoint";
/// In CI mode, the pinned endpoint has no scheme or no host. Exit 2.
inline constexpr std::string_view kBadEndpoint = "bad_endpoint";
/// The token exchange failed: service unreachable, unexpected reply. Exit 1.
inline constexpr std::string_view kExchangeFailed = "exchange_failed";
/// The service refused to trust the pipeline. Exit 2.
inline constexpr std::string_view kExchangeRefused = "exchange_refused";
/// The token does not have three dot-separated parts. Exit 2.
inline constexpr std::string_view kNotAJWT = "not_a_jwt";
/// The token's payload is not base64url or not JSON. Exit 2.
inline constexpr std::string_view kBadTokenPayload = "bad_token_payload";
/// The token claims another endpoint than the pinned one. Exit 2.
inline constexpr std::string_view kURLMismatch = "url_mismatch";
/// No app serves the site path and --create-app is off. Exit 2.
inline constexpr std::string_view kAppNotFound = "app_not_found";
/// Any error that is not a cliError: an httpError, a network failure, a
/// reply that does not decode, a failed upload or release, a read failure
/// while zipping. Exit 1, except a read failure while zipping, which is the
/// path's and made with exit 2 where it starts (configFailure). Given as a
/// cliError's code, the deploy failed for want of resources (an archive
/// larger than the machine can hold): exit 1.
inline constexpr std::string_view kDeployFailed = "deploy_failed";
}  // namespace code

/// A cliError with `code` (one of code::) and the message `msg`.
[[nodiscard]] Error errf(std::string_view code, std::string msg);
/// An httpError: the service answered with an unexpected status.
[[nodiscard]] Error httpError(int status, std::string msg);

/// `err`, failing the command as a configuration error (exit 2) whatever
/// its code: a file of the deploy path that cannot be read while packing.
[[nodiscard]] Error configFailure(Error err);

/// The code of the first cliError in the chain, else "deploy_failed".
[[nodiscard]] std::string codeOf(const Error& err);
/// The exit code a command ends with for `err`, the one place it is
/// decided: the first exit code set in the chain (configFailure), else
/// kExitFailed for "exchange_failed" and "deploy_failed" and kExitConfig
/// for every other code.
[[nodiscard]] int exitCodeFor(const Error& err);
/// The status of the first httpError in the chain, or 0 when there is none.
[[nodiscard]] int httpStatusOf(const Error& err);

}  // namespace vt
