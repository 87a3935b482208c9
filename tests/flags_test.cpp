// The option parser's rules, as users of Go tools know them.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/flags.h"

namespace vt {
namespace {

TEST(Flags, ParsingRules) {
  using Outcome = flags::FlagSet::Outcome;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    std::string url;
    bool yes;
    std::vector<std::string> tags, rest;
    std::string out;
  } cases[] = {
      {"values, repeats and where the options end",
       {"--url", "--yes", "-url=b", "--tag", "a", "-tag=b", "--yes", "false", "--x"}, Outcome::ok, "b", true,
       {"a", "b"}, {"false", "--x"}, ""},
      {"a boolean's explicit value", {"--yes=F"}, Outcome::ok, "", false, {}, {}, ""},
      {"-- ends the options and is consumed", {"--yes", "--", "-x"}, Outcome::ok, "", true, {}, {"-x"}, ""},
      {"a lone dash is an argument", {"-", "x"}, Outcome::ok, "", false, {}, {"-", "x"}, ""},
      {"nothing before =", {"-=x"}, Outcome::error, "", false, {}, {}, "bad flag syntax: -=x\n"},
      {"two dashes, nothing before =", {"--=x"}, Outcome::error, "", false, {}, {}, "bad flag syntax: --=x\n"},
      {"three dashes", {"---x"}, Outcome::error, "", false, {}, {}, "bad flag syntax: ---x\n"},
      {"names are case-sensitive", {"-Yes"}, Outcome::error, "", false, {}, {}, "flag provided but not defined: -Yes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    flags::FlagSet set(out);
    std::string url;
    bool yes = false;
    std::vector<std::string> tags;
    set.text("url", &url);
    set.boolean({"yes"}, &yes);
    set.value("tag", [&tags](const std::string& v) -> Status {
      tags.push_back(v);
      return {};
    });
    EXPECT_EQ(set.parse(c.args), c.outcome);
    EXPECT_EQ(out.str(), c.out);
    if (c.outcome != Outcome::ok) continue;
    EXPECT_EQ(url, c.url);
    EXPECT_EQ(yes, c.yes);
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(set.args(), c.rest);
  }
}

}  // namespace
}  // namespace vt
