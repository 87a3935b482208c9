#include <gtest/gtest.h>

#include "deployer/target.h"
#include "support/run.h"

namespace vt {
namespace {

// The scheme is lowered but the host keeps its case and port, user info is dropped, and the path
// is percent-decoded. Slashes at the end go while doubled ones inside stay, so /a//b/ becomes
// /a//b, and a path with nothing left becomes /. A bare ? or # is accepted; one with text after it
// is refused. Messages quote the input as given, spaces included.
TEST(SiteURL, Parsing) {
  const std::string example = " is not a site URL; give scheme and host, e.g. https://www.example.com/preview";
  struct Case {
    std::string input;
    std::string scheme, host, path;
    std::string error;
  } cases[] = {
      {"https://a.example", "https", "a.example", "/", ""},
      {"https://a.example/", "https", "a.example", "/", ""},
      {"https://a.example///", "https", "a.example", "/", ""},
      {"https://a.example/preview/", "https", "a.example", "/preview", ""},
      {"https://a.example/preview//", "https", "a.example", "/preview", ""},
      {"https://a.example/a//b/", "https", "a.example", "/a//b", ""},
      {"HTTPS://A.Example:8443/P", "https", "A.Example:8443", "/P", ""},
      {"https://user:pw@a.example/x", "https", "a.example", "/x", ""},
      {"https://a.example/pr%207", "https", "a.example", "/pr 7", ""},
      {"https://[::1]:8080/x", "https", "[::1]:8080", "/x", ""},
      {"https://a.example/x?", "https", "a.example", "/x", ""},
      {"https://a.example/x#", "https", "a.example", "/x", ""},
      {"  https://a.example/x  ", "https", "a.example", "/x", ""},
      {"https://a.example/x?x=1", "", "", "", "a site URL carries no query or fragment: \"https://a.example/x?x=1\""},
      {"https://a.example/x#top", "", "", "", "a site URL carries no query or fragment: \"https://a.example/x#top\""},
      {" a.example/x", "", "", "", "\" a.example/x\"" + example},
      {"   ", "", "", "", "\"   \"" + example},
      {"https:///x", "", "", "", "\"https:///x\"" + example},
      {"https://a.example/%zz", "", "", "", "\"https://a.example/%zz\"" + example},
      {"https://a.example:80x/", "", "", "", "\"https://a.example:80x/\"" + example},
      {"https://a b/", "", "", "", "\"https://a b/\"" + example},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parseSiteURL(c.input);
    if (c.error.empty()) {
      // ASSERT leaves the whole test at the first failure, so r is not dereferenced without a
      // value; later rows then do not run.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->scheme, c.scheme);
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->path, c.path);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "bad_site_url");
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Trust and site are settled separately. The trust flag is kept to the byte, while the value from
// the environment is trimmed. With a token set, giving the site flag is an error before its
// content counts: "not a url" yields target_not_settable, not bad_site_url, and so does a flag of
// blanks.
TEST(SiteTarget, Resolution) {
  struct Case {
    const char* name;
    std::string trustFlag, siteFlag;
    bool tokenSet;
    testing::Env env;
    std::string trust, host, path, scheme, errorCode;
  } cases[] = {
      {"the trust flag is taken unchanged", " T ", "", false, {{"VANTREEL_TRUST_ID", "env"}}, " T ", "", "", "", ""},
      {"a trust without a site URL is fine, even with a token", "", "", true, {{"VANTREEL_TRUST_ID", " env\n"}}, "env",
       "", "", "", ""},
      {"site URL from the environment, trimmed", "", "", false, {{"VANTREEL_SITE_URL", " https://s.example/p/ "}}, "",
       "s.example", "/p", "https", ""},
      {"the flag wins over the environment", "", "https://flag.example", false,
       {{"VANTREEL_SITE_URL", "https://env.example"}}, "", "flag.example", "/", "https", ""},
      {"a site URL with a token", "x", "not a url", true, {}, "", "", "", "", "target_not_settable"},
      {"a blank site URL with a token", "", "   ", true, {}, "", "", "", "", "target_not_settable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = resolvedTarget(c.trustFlag, c.siteFlag, c.tokenSet, testing::fakeEnv(c.env));
    if (!c.errorCode.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().code, c.errorCode);
      continue;
    }
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->trust, c.trust);
    // Empty host, path and scheme are the expected result when no site URL was given, so these
    // comparisons also prove that none was made up.
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->scheme, c.scheme);
  }
}

}  // namespace
}  // namespace vt
