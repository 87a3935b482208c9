// URL references, form encoding, and what output shows of a URL.
#include <gtest/gtest.h>

#include "platform/url.h"

namespace vt {
namespace {

TEST(Url, FormEncodingAndQueries) {
  EXPECT_EQ(url::formEscape("a b/&~-_.Z9\xc3\xa9"), "a+b%2F%26~-_.Z9%C3%A9");
  const auto pairs = url::parseQuery("b=1&&a&c=%zz&d=x;y&e=%41+b");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"b", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"a", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"e", "A b"}));
  EXPECT_EQ(url::encodeSorted({{"b", "2"}, {"a", "x y"}, {"b", "1"}}), "a=x+y&b=2&b=1");
}

TEST(Url, Parse) {
  auto u = url::parse("HTTP://user@Host.Example:8080/a%20b?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "Host.Example:8080");
  EXPECT_EQ(u->hostname(), "Host.Example");
  EXPECT_EQ(u->port(), "8080");
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->rawQuery, "q=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->withQuery("x=2"), "http://user@Host.Example:8080/a%20b?x=2#frag");
  auto rel = url::parse("/token?x=1");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->scheme, "");
  EXPECT_EQ(rel->withQuery("y"), "/token?y");
  for (const char* bad : {"http://a/\x01", "http://a:x/", "http://a/%", "http://a b/", ":nothing"})
    EXPECT_FALSE(url::parse(bad)) << bad;
}

TEST(Url, RedactionAndPasswords) {
  struct Case {
    std::string in, shown, shownNoQuery, password;
  } cases[] = {
      {"https://deploy.example.com/v1", "https://deploy.example.com/v1", "https://deploy.example.com/v1", ""},
      {"https://user:pw@h:8/p?q=1", "https://user:***@h:8/p?q=1", "https://user:***@h:8/p?q=***", "pw"},
      {"https://user@h/p", "https://user@h/p", "https://user@h/p", ""},
      {"http://u:p%40ss@[::1/", "http://u:***@[::1/", "http://u:***@[::1/", "p%40ss"},
      {"https://h/up?key=abc&sig=x%2F&empty=&flag#frag", "https://h/up?key=abc&sig=x%2F&empty=&flag#frag",
       "https://h/up?key=***&sig=***&empty=&flag#frag", ""},
      {"https://h/a@b?x=1", "https://h/a@b?x=1", "https://h/a@b?x=***", ""},
      {"not a url:secret@x", "not a url:secret@x", "not a url:secret@x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(url::redacted(c.in), c.shown);
    EXPECT_EQ(url::redacted(c.in, true), c.shownNoQuery);
    EXPECT_EQ(url::passwordOf(c.in), c.password);
  }
  // In free text, every URL's password is hidden by where it stands.
  const std::pair<std::string, std::string> inText[] = {
      {"Deploying to http://deployer:Zq9@host/v1\n", "Deploying to http://deployer:***@host/v1\n"},
      {"a \"https://u:p@h\" and https://v:q:r@h2:8?x and https://w@h3", "a \"https://u:***@h\" and https://v:***@h2:8?x and https://w@h3"},
      {"x://a:b@c@d/e", "x://a:***@d/e"},
      {"no url: user:pw@host", "no url: user:pw@host"},
      {"http://h/p?next=http://u:pw@i/ end", "http://h/p?next=http://u:***@i/ end"},
      {"ends in http://u:pw@", "ends in http://u:***@"},
  };
  for (const auto& [in, shown] : inText) EXPECT_EQ(url::hidePasswords(in), shown) << in;
  EXPECT_TRUE(url::isDomainOrSubdomain("EU.Deploy.example.com", "deploy.example.com"));
  EXPECT_TRUE(url::isDomainOrSubdomain("api.localhost", "localhost"));
  EXPECT_FALSE(url::isDomainOrSubdomain("evildeploy.example.com", "deploy.example.com"));
  EXPECT_FALSE(url::isDomainOrSubdomain("example.com", "deploy.example.com"));
  EXPECT_FALSE(url::isDomainOrSubdomain("1.127.0.0.1", "127.0.0.1"));
}

}  // namespace
}  // namespace vt
