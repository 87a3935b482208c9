/*
 * Signs and checks tokens with one keyed hash. Minting hashes the encoded header and payload
 * joined by a dot; verifying hashes those same characters as received, so nothing is encoded again
 * before the comparison. The payload is decoded only once the signature matches, and the header is
 * covered by the signature but not decoded, so a token cannot pick another algorithm.
 */
#include "devservice/tokens.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>

#include "platform/json.h"
#include "platform/text.h"

namespace vt::dev {
namespace {

std::string hmac(const std::string& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  // The length is given because the digest is raw bytes and may hold zeros.
  return std::string(reinterpret_cast<char*>(mac), len);
}

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // Without random bytes the process stops, since the buffer would otherwise go out as a
  // predictable key. The hex is twice as long: 16 bytes give 32 characters.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
  return text::hexLower(raw);
}

bool sameSecret(const std::string& a, const std::string& b) {
  // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string mintToken(const std::string& secret, const Claims& claims) {
  Claims c = claims;
  // Zero means no expiry was given: a token minted at second 1000 gets 1900.
  if (c.exp == 0) c.exp = nowSeconds() + kTokenLifetime;
  const std::string signingInput = text::base64urlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                                   text::base64urlEncode(payloadFor(c, nowSeconds()));
  return signingInput + "." + text::base64urlEncode(hmac(secret, signingInput));
}

Result<Claims> verifyToken(const std::string& secret, const std::string& token) {
  const auto dot2 = token.rfind('.');
  // Searched from the end: in "a.b.c" dot2 is 3 and dot1 is 1. A dot at position 0 is ruled out
  // first, as dot2 - 1 would wrap round.
  const auto dot1 = dot2 == std::string::npos || dot2 == 0 ? std::string::npos : token.rfind('.', dot2 - 1);
  if (dot1 == std::string::npos) return failed(plainError("malformed token"));
  const std::string expected = hmac(secret, std::string_view(token).substr(0, dot2));
  const auto sig = text::base64urlDecode(std::string_view(token).substr(dot2 + 1));
  if (!sig || !sameSecret(*sig, expected)) return failed(plainError("bad token signature"));
  const auto payload = text::base64urlDecode(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return failed(plainError("malformed token"));
  auto c = claimsFromPayload(*payload);
  if (!c) return failed(plainError("malformed token"));
  if (c->exp < nowSeconds()) return failed(plainError("token expired"));
  return c;
}

}  // namespace vt::dev
