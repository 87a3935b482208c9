/*
 * Reads a token's claims and settles which endpoint a deploy goes to. The pin is read first; it
 * then either stands alone, through pinnedEndpoint, or is weighed against the decoded claims in
 * resolveEndpoint. Both ways give the endpoint without trailing slashes.
 */
#include "deployer/token.h"

#include "platform/json.h"
#include "platform/text.h"

namespace vt {

Result<tokenClaims> decodeClaims(const std::string& token) {
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  // Exactly two dots with something between them are required: "a.b", "a..c" and "a.b.c.d" are all
  // refused. An empty header or signature is not refused here.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos || second == first + 1)
    return failed(errf(code::kNotAJWT, "not a JWT (expected header.payload.signature)"));
  const auto payload = text::base64urlDecode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return failed(errf(code::kBadTokenPayload, "token payload is not valid base64url"));
  auto claims = claimsFromPayload(*payload);
  if (!claims) return failed(errf(code::kBadTokenPayload, "token payload is not valid JSON"));
  return claims;
}

Pin pinnedFrom(const std::string& flag, const Getenv& getenv) {
  // Trimmed before firstSet, which takes any non-empty flag as it stands: a flag of spaces would
  // otherwise hide VANTREEL_URL. The label follows the same trimmed text, so it names the source
  // the value came from.
  const std::string fromFlag = text::trim(flag);
  return {firstSet(fromFlag, getenv("VANTREEL_URL")), fromFlag.empty() ? "VANTREEL_URL" : "--url"};
}

Result<std::string> pinnedEndpoint(const Pin& pin) {
  if (pin.value.empty())
    return failed(errf(code::kNoEndpoint, messageLines({"VANTREEL_TOKEN is not set, so the deploy endpoint cannot be "
                                                        "read from a token.",
                                                        "Pass --url <deploy releases endpoint> or set VANTREEL_URL"})));
  return text::trimTrailingSlashes(pin.value);
}

Result<std::string> resolveEndpoint(const Pin& pin, const tokenClaims& claims) {
  const std::string candidate = pin.value.empty() ? claims.url : pin.value;
  if (text::trim(candidate).empty())
    return failed(errf(code::kNoEndpoint,
                       "the token has no url claim; pass --url <deploy releases endpoint> or set VANTREEL_URL"));
  const std::string endpoint = text::trimTrailingSlashes(text::trim(candidate));
  const std::string claimed = text::trimTrailingSlashes(text::trim(claims.url));
  if (!pin.value.empty() && !claimed.empty() && claimed != endpoint)
    return failed(errf(code::kURLMismatch,
                       messageLines({"token claims endpoint " + claimed,
                                     text::cat("but ", pin.label, " pins ", endpoint,
                                               "; refusing to deploy with a token minted for a different endpoint")})));
  return endpoint;
}

std::string trustSuffix(const std::string& trust) { return trust.empty() ? "" : " (trust " + trust + ")"; }

}  // namespace vt
