#pragma once
// The stand-in's deploy tokens: HS256 JWTs signed with the data folder's
// secret, minted for a site (and an app) and checked on every call.
#include <string>

#include "platform/claims.h"
#include "platform/error.h"

namespace vt::dev {

/// How long a token minted without an explicit lifetime lives.
inline constexpr long long kTokenLifetime = 15 * 60;

/// The claims of a token this service mints.
using Claims = tokenClaims;

/// An HS256 JWT carrying `claims`; `exp` defaults to kTokenLifetime from now.
std::string mintToken(const std::string& secret, const Claims& claims);
/// The claims of a token signed with `secret` that has not expired.
[[nodiscard]] Result<Claims> verifyToken(const std::string& secret, const std::string& token);

/// `bytes` random bytes as lower-case hex.
std::string randomHex(size_t bytes);
/// Compares secrets in time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace vt::dev
