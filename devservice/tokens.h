#pragma once
// The stand-in's deploy tokens: HS256 JWTs signed with a secret that only
// the data folder's owner can read, minted for a site (and an app) and
// checked on every call.
#include <string>

#include "deployer/errors.h"

namespace vt::dev {

/// How long a token minted without an explicit lifetime lives.
inline constexpr long long kTokenLifetime = 15 * 60;

/// The claims of a token this service mints.
struct Claims {
  std::string url, tid, sid, aid, trust;
  long long exp = 0;
};

/// Makes the data folder (mode 0700) when it is missing, and refuses one
/// that others could write to, the way ssh refuses loose key permissions:
/// the error says what to fix.
[[nodiscard]] Status securedDataDir(const std::string& dataDir);

/// Loads the signing secret from the data folder, creating it (mode 0600)
/// on first use. A secret that another user owns, or that others may read
/// or write, is refused, with what to fix. There is no built-in key.
[[nodiscard]] Result<std::string> loadSecret(const std::string& dataDir);

/// An HS256 JWT carrying `claims`; `exp` defaults to kTokenLifetime from now.
std::string mintToken(const std::string& secret, const Claims& claims);
/// The claims of a token signed with `secret` that has not expired.
[[nodiscard]] Result<Claims> verifyToken(const std::string& secret, const std::string& token);

/// `bytes` random bytes as lower-case hex.
std::string randomHex(size_t bytes);
/// Compares secrets in time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace vt::dev
