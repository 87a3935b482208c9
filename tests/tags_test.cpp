/*
 * Feeds tag arguments to a tagList and compares the error text, the readable form and the JSON.
 * One test takes a new list for each input; the other keeps a single list, so its calls depend on
 * the ones before. Both look at the list after refusals too, which shows that a refused tag leaves
 * nothing behind.
 */
#include <gtest/gtest.h>

#include "platform/json.h"
#include "deployer/tags.h"

namespace vt {
namespace {

// The first equals sign splits name from value, so a=b=c has the value b=c, and an empty value
// counts as none. White space around both parts is dropped. The JSON escapes <, & and >, while the
// readable form keeps them.
TEST(Tags, SetParsesAndValidates) {
  const std::string noName = "a tag needs a name, as --tag name=value or --tag name";
  struct Case {
    std::string input;
    std::string error;  // empty when accepted
    std::string text, json;
  } cases[] = {
      {"sha=abc", "", "sha: abc", R"([{"name":"sha","value":"abc"}])"},
      {"build", "", "build", R"([{"name":"build"}])"},
      {"build=", "", "build", R"([{"name":"build"}])"},
      {" sha = abc ", "", "sha: abc", R"([{"name":"sha","value":"abc"}])"},
      {"a=b=c", "", "a: b=c", R"([{"name":"a","value":"b=c"}])"},
      {"v1.2_x-y=<&>", "", "v1.2_x-y: <&>", R"([{"name":"v1.2_x-y","value":"\u003c\u0026\u003e"}])"},
      {"=x", noName, "", "[]"},
      {"", noName, "", "[]"},
      {"1x", "tag name \"1x\" must start with a letter and use only letters, digits, dot, hyphen or underscore", "", "[]"},
      {"a b=1", "tag name \"a b\" must start with a letter and use only letters, digits, dot, hyphen or underscore", "",
       "[]"},
      {"caf\u00e9", "tag name \"caf\u00e9\" must start with a letter and use only letters, digits, dot, hyphen or "
                    "underscore", "", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    tagList tags;
    const auto set = tags.set(c.input);
    EXPECT_EQ(set ? "" : set.error().text(), c.error);
    EXPECT_EQ(tags.str(), c.text);
    EXPECT_EQ(json::encode(tags.toJSON()), c.json);
  }
}

TEST(Tags, DuplicatesIgnoringCaseAreRefusedAndOrderIsKept) {
  tagList tags;
  const auto refusal = [&tags](const std::string& input) {
    const auto set = tags.set(input);
    return set ? std::string() : set.error().text();
  };
  // The order matters: SHA has to be in the list before sha can clash with it, and the first
  // spelling is the one that stays.
  EXPECT_EQ(refusal("SHA=1"), "");
  EXPECT_EQ(refusal("sha=2"), "tag \"sha\" is given more than once");
  EXPECT_EQ(refusal("9=2").rfind("tag name \"9\"", 0), 0u);  // invalid wins over repeated
  EXPECT_EQ(refusal("build"), "");
  EXPECT_EQ(tags.str(), "SHA: 1, build");
  EXPECT_EQ(json::encode(tags.toJSON()), R"([{"name":"SHA","value":"1"},{"name":"build"}])");
}

}  // namespace
}  // namespace vt
