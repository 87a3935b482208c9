// The deploy token decoder and what is derived from its claims.
#include <cstdint>
#include <cstdlib>

#include "deployer/oidc.h"
#include "deployer/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);
  auto claims = vt::decodeClaims(token);
  if (!claims) {
    // A refusal must carry one of these two codes; an error with an empty code aborts as well.
    const std::string& code = claims.error().code;
    if (code != "not_a_jwt" && code != "bad_token_payload") std::abort();
  }
  if (claims) {
    (void)vt::trustSuffix(claims->trust);
    // Each variable reads as empty, so a run depends on the fuzz input and not on the machine's
    // environment.
    const vt::Getenv none = [](const std::string&) { return std::string(); };
    (void)vt::resolveEndpoint(vt::pinnedFrom("https://deploy.example/v1/releases", none), *claims);
  }
  return 0;
}
