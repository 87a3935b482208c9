#include <gtest/gtest.h>

#include "deployer/target.h"
#include "support/run.h"

namespace vt {
namespace {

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

TEST(SiteTarget, Resolution) {
  using testing::fakeEnv;
  {
    auto t = resolvedTarget(" T ", "", false, fakeEnv({{"VANTREEL_TRUST_ID", "env"}}));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->trust, " T ");  // the flag is taken unchanged
    EXPECT_EQ(t->path, "");
  }
  {
    auto t = resolvedTarget("", "", true, fakeEnv({{"VANTREEL_TRUST_ID", " env\n"}}));
    ASSERT_TRUE(t);  // a trust without a site URL is fine, even with a token
    EXPECT_EQ(t->trust, "env");
  }
  {
    auto t = resolvedTarget("", "", false, fakeEnv({{"VANTREEL_SITE_URL", " https://s.example/p/ "}}));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->host, "s.example");
    EXPECT_EQ(t->path, "/p");
    EXPECT_EQ(t->scheme, "https");
  }
  {
    auto t = resolvedTarget("x", "not a url", true, fakeEnv({}));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, "target_not_settable");
  }
  {
    auto t = resolvedTarget("", "   ", true, fakeEnv({}));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, "target_not_settable");
  }
  {
    auto t = resolvedTarget("", "https://flag.example", false, fakeEnv({{"VANTREEL_SITE_URL", "https://env.example"}}));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->host, "flag.example");
  }
}

}  // namespace
}  // namespace vt
