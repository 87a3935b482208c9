#pragma once
// The deploy token's claims and the deploy endpoint they settle together
// with the pin (--url or VANTREEL_URL).
#include <string>

#include "platform/claims.h"
#include "deployer/errors.h"
#include "deployer/target.h"

namespace vt {


/// Reads the claims of a JWT's payload. The signature is not verified: the
/// service does that; the claims only steer where the build is sent, and a
/// pin guards that.
[[nodiscard]] Result<tokenClaims> decodeClaims(const std::string& token);

/// The endpoint pinned by --url or VANTREEL_URL, read once for a command.
struct Pin {
  std::string value;  ///< trimmed; empty when nothing is pinned
  std::string label;  ///< "--url" or "VANTREEL_URL"
};

/// --url when it holds more than white space, else VANTREEL_URL; trimmed.
Pin pinnedFrom(const std::string& flag, const Getenv& getenv);

/// The pinned endpoint without trailing slashes; "no_endpoint" when unpinned.
[[nodiscard]] Result<std::string> pinnedEndpoint(const Pin& pin);

/// The endpoint to deploy to: the pin, or else the token's url claim. A pin
/// and a claim that differ are refused ("url_mismatch").
[[nodiscard]] Result<std::string> resolveEndpoint(const Pin& pin, const tokenClaims& claims);

/// " (trust NAME)" for a trust claim, else "".
std::string trustSuffix(const std::string& trust);

}  // namespace vt
