#pragma once
// A deploy token's claims: what the service signs into a token's payload
// and vt-deploy reads back out of it. One declaration, and one reading of
// the payload, for both.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vt {

struct tokenClaims {
  std::string url;    ///< the deploy endpoint the token was minted for
  std::string tid;
  std::string sid;    ///< the site it deploys to
  std::string aid;    ///< the app it deploys to
  std::string trust;  ///< the CI trust an exchanged token was minted under
  long long exp = 0;  ///< when it expires, in seconds since the epoch; 0 when it does not say
};

/// The claims in a token's payload (JSON): its text members by name, and
/// "exp" when it is an integer. An error when the payload is not a JSON
/// object, or a claim holds another type.
[[nodiscard]] Result<tokenClaims> claimsFromPayload(std::string_view payload);
/// The payload for `claims` issued at `iat`: "aid" and "trust" only when
/// set.
std::string payloadFor(const tokenClaims& claims, long long iat);

}  // namespace vt
