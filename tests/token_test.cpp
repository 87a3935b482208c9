/*
 * Follows a deploy token from its text to the URLs made from it: the claims are decoded, the
 * endpoint claim is weighed against a pinned one, and the origin and token exchange URL are
 * derived from an endpoint. The pin comes from the flag or the environment through pinnedFrom, and
 * both resolveEndpoint and pinnedEndpoint take its result. Error texts are compared whole, so a
 * change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include "deployer/oidc.h"
#include "deployer/token.h"
#include "support/jwt.h"
#include "support/run.h"

namespace vt {
namespace {

using testing::fakeEnv;
using testing::jwt;

// Failures come in stages: the token must have three segments with a middle one that is not empty
// (not_a_jwt), then that segment must be base64url and then a JSON object or null (both
// bad_token_payload, told apart by the text). Header and signature may be empty. Member names
// match in any case and a later one wins, so url "a" followed by Url "b" gives b. A null member
// reads as empty, and unknown members are ignored.
TEST(Token, DecodeClaims) {
  const std::string b64err = "token payload is not valid base64url", jsonErr = "token payload is not valid JSON";
  // Just the encoded payload, without the other segments, so that rows can put their own header
  // and signature around it or break it in the middle.
  const std::string full = text::base64urlEncode(R"({"url":"https://e/releases","sid":"s","aid":"a","trust":"t"})");
  struct Case {
    const char* name;
    std::string token;
    std::string code, message;
    std::string url, aid;
  } cases[] = {
      {"normal", jwt(R"({"url":"u","tid":"t","sid":"s","aid":"a","trust":"tr","extra":1})"), "", "", "u", "a"},
      {"empty header and signature", "." + full + ".", "", "", "https://e/releases", "a"},
      {"capitalised member", jwt(R"({"URL":"u"})"), "", "", "u", ""},
      {"null payload", jwt("null"), "", "", "", ""},
      {"null member", jwt(R"({"url":null,"aid":"a"})"), "", "", "", "a"},
      {"later duplicate wins", jwt(R"({"url":"a","Url":"b"})"), "", "", "b", ""},
      {"payload with line breaks", "h." + full.substr(0, 10) + "\r\n" + full.substr(10) + ".s", "", "",
       "https://e/releases", "a"},
      {"empty", "", "not_a_jwt", "not a JWT (expected header.payload.signature)", "", ""},
      {"two segments", "a.b", "not_a_jwt", "not a JWT (expected header.payload.signature)", "", ""},
      {"four segments", "a.b.c.d", "not_a_jwt", "not a JWT (expected header.payload.signature)", "", ""},
      {"empty payload", "a..c", "not_a_jwt", "not a JWT (expected header.payload.signature)", "", ""},
      {"padding", "h." + text::base64urlEncode(R"({"url":"u"})") + "==.s", "bad_token_payload", b64err, "", ""},
      {"standard alphabet", "h.ab+/.s", "bad_token_payload", b64err, "", ""},
      {"length 4n+1", "h.abcde.s", "bad_token_payload", b64err, "", ""},
      {"array", jwt("[]"), "bad_token_payload", jsonErr, "", ""},
      {"string", jwt("\"x\""), "bad_token_payload", jsonErr, "", ""},
      {"number url", jwt(R"({"url":1,"aid":"a"})"), "bad_token_payload", jsonErr, "", ""},
      {"trailing garbage", jwt(R"({"url":"u"} x)"), "bad_token_payload", jsonErr, "", ""},
      {"not json", jwt("hello"), "bad_token_payload", jsonErr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeClaims(c.token);
    // An empty code marks a row that must decode; its url and aid are then compared, and the
    // message column is not used.
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->url, c.url);
      EXPECT_EQ(r->aid, c.aid);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
}

TEST(Endpoint, Resolution) {
  const std::string mismatchTail = "; refusing to deploy with a token minted for a different endpoint";
  struct Case {
    const char* name;
    std::string flag;
    testing::Env env;
    std::string claim;
    std::string endpoint, code, message;
  } cases[] = {
      {"claim only", "", {}, " https://e.example/releases// ", "https://e.example/releases", "", ""},
      {"pin matches claim after normalising", "  https://e.example/releases/ ", {}, "https://e.example/releases",
       "https://e.example/releases", "", ""},
      {"pin with absent claim", "https://p.example/r///", {}, "", "https://p.example/r", "", ""},
      {"flag wins over env", "https://a", {{"VANTREEL_URL", "https://b"}}, "", "https://a", "", ""},
      {"blank flag falls back to env", "   ", {{"VANTREEL_URL", "https://b"}}, "https://c", "", "url_mismatch",
       "token claims endpoint https://c\n         but VANTREEL_URL pins https://b" + mismatchTail},
      {"case counts", "https://E.example", {}, "https://e.example", "", "url_mismatch",
       "token claims endpoint https://e.example\n         but --url pins https://E.example" + mismatchTail},
      {"no pin, blank claim", "", {}, "  ", "", "no_endpoint",
       "the token has no url claim; pass --url <deploy releases endpoint> or set VANTREEL_URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The claims are filled in directly, so a fault in decoding cannot show up as a failure here.
    tokenClaims claims;
    claims.url = c.claim;
    auto r = resolveEndpoint(pinnedFrom(c.flag, fakeEnv(c.env)), claims);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.endpoint);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().text(), c.message);
    }
  }
  // The way without a token: there is no claim to fall back on, so a blank pin is an error with a
  // text of its own.
  auto pinned = pinnedEndpoint(pinnedFrom(" ", fakeEnv({})));
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().code, "no_endpoint");
  EXPECT_EQ(pinned.error().text(),
            "VANTREEL_TOKEN is not set, so the deploy endpoint cannot be read from a token.\n"
            "         Pass --url <deploy releases endpoint> or set VANTREEL_URL");
  // Slashes are not white space, so this counts as a pin, and normalising then leaves nothing of
  // it. The "?" tells that empty success from an error.
  EXPECT_EQ(pinnedEndpoint(pinnedFrom("///", fakeEnv({}))).value_or("?"), "");
  // The pin is read once: the flag when it holds more than white space.
  const auto env = fakeEnv({{"VANTREEL_URL", " https://env/ "}});
  EXPECT_EQ(pinnedFrom(" https://flag ", env).value, "https://flag");
  EXPECT_EQ(pinnedFrom(" https://flag ", env).label, "--url");
  // White space is gone but the slash is still there: pinnedFrom trims, and slashes are removed
  // later, when the endpoint is worked out.
  EXPECT_EQ(pinnedFrom(" ", env).value, "https://env/");
  EXPECT_EQ(pinnedFrom(" ", env).label, "VANTREEL_URL");
  EXPECT_EQ(pinnedFrom("", fakeEnv({})).value, "");
}

TEST(Endpoint, OriginExchangeURLAndTrustSuffix) {
  EXPECT_EQ(originOf(" HTTPS://Deploy.Example:8443/v1/releases?x#y ").value_or("?"), "https://Deploy.Example:8443");
  EXPECT_EQ(originOf("http://u:p@[::1]:9/x").value_or("?"), "http://[::1]:9");
  for (const char* bad : {"deploy.example/releases", "", "https://", "/releases"}) {
    auto r = originOf(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "bad_endpoint");
    EXPECT_EQ(r.error().text(), text::quote(bad) + " is not a valid deploy endpoint URL");
  }
  const std::pair<std::string, std::string> table[] = {
      {"https://e/v1/releases", "https://e/v1/oidc/token"},  {"https://e/v1/releases/", "https://e/v1/oidc/token"},
      {"https://e/v1/releases//", "https://e/v1/oidc/token"}, {"https://e/v1", "https://e/v1/oidc/token"},
      {"https://e/v1/Releases", "https://e/v1/Releases/oidc/token"},
      {"https://e/releases/releases", "https://e/releases/oidc/token"},
      {"/releases", "/oidc/token"},                          {"releases", "releases/oidc/token"},
  };
  for (const auto& [endpoint, want] : table) EXPECT_EQ(exchangeURLFrom(endpoint), want) << endpoint;
  // The trust is shown untrimmed, which gives the two spaces after the word trust; an empty one
  // adds no suffix at all.
  EXPECT_EQ(trustSuffix(decodeClaims(jwt(R"({"trust":" main "})"))->trust), " (trust  main )");
  EXPECT_EQ(trustSuffix(""), "");
}

}  // namespace
}  // namespace vt
