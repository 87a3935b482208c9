// The option parser's rules, as users of Go tools know them.
#include <gtest/gtest.h>

#include <sstream>

#include "deployer/platform/flags.h"

namespace vt {
namespace {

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

}  // namespace
}  // namespace vt
