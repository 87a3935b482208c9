#include <gtest/gtest.h>

#include "deployer/platform/flags.h"
#include "deployer/platform/text.h"
#include "deployer/platform/url.h"

namespace vt {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\u0085\u00a0x\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},
      {" caf\u00e9 ", "caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\u00e9 \u2192 \U0001F600", "\"caf\u00e9 \u2192 \U0001F600\""},
      {"\u00a0\u200b\u2028", "\"\\u00a0\\u200b\\u2028\""},
      {"\xff", "\"\\xff\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.out);
}

TEST(Text, Base64url) {
  EXPECT_EQ(text::base64urlDecode("eyJhIjoxfQ").value_or("?"), "{\"a\":1}");
  EXPECT_EQ(text::base64urlDecode("eyJhIjo\r\nxfQ").value_or("?"), "{\"a\":1}");
  EXPECT_FALSE(text::base64urlDecode("eyJhIjoxfQ=="));
  EXPECT_FALSE(text::base64urlDecode("eyJhI+oxfQ"));
  EXPECT_FALSE(text::base64urlDecode("abcde"));  // a remainder of one character
  EXPECT_EQ(text::base64urlDecode("QR").value_or("?"), "A");  // leftover bits need not be zero
  EXPECT_EQ(text::base64urlDecode(text::base64urlEncode("\xff\xfe\x00xyz")).value_or("?"), "\xff\xfe\x00xyz");
}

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

TEST(Flags, ParsingRules) {
  std::ostringstream out;
  flags::FlagSet set(out);
  std::string url;
  bool yes = false;
  std::vector<std::string> tags;
  set.text("url", &url);
  set.boolean({"yes"}, &yes);
  set.value("tag", [&tags](const std::string& v) -> std::optional<std::string> {
    tags.push_back(v);
    return std::nullopt;
  });
  EXPECT_EQ(set.parse({"--url", "--yes", "-url=b", "--tag", "a", "-tag=b", "--yes", "false", "--x"}),
            flags::FlagSet::Outcome::ok);
  EXPECT_EQ(url, "b");
  EXPECT_TRUE(yes);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.args(), (std::vector<std::string>{"false", "--x"}));

  EXPECT_EQ(set.parse({"--yes=F", "--", "-x"}), flags::FlagSet::Outcome::ok);
  EXPECT_FALSE(yes);
  EXPECT_EQ(set.args(), (std::vector<std::string>{"-x"}));
  EXPECT_EQ(set.parse({"-", "x"}), flags::FlagSet::Outcome::ok);
  EXPECT_EQ(set.args(), (std::vector<std::string>{"-", "x"}));
  EXPECT_EQ(out.str(), "");
  for (auto bad : {"-=x", "--=x", "---x", "-Yes"}) {
    EXPECT_EQ(set.parse({bad}), flags::FlagSet::Outcome::error) << bad;
  }
  EXPECT_EQ(out.str(),
            "bad flag syntax: -=x\nbad flag syntax: --=x\nbad flag syntax: ---x\nflag provided but not defined: -Yes\n");
}

TEST(Text, EscapeControlsForATerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain café ✓ text", "plain café ✓ text"},
      {"two\nlines", "two\nlines"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
      {"over\rwrite\ttab\b", "over\\rwrite\\ttab\\b"},
      {"del\x7f c1\xc2\x9b" "31m nel\xc2\x85", "del\\x7f c1\\u009b31m nel\\u0085"},
      {"bad \xff\xc2 bytes", "bad \\xff\\xc2 bytes"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escapeControls(c.in), c.out) << c.in;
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
