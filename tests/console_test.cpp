// The console: the run's secrets masked wherever output is made.
#include <gtest/gtest.h>

#include "deployer/console.h"
#include "deployer/platform/json.h"
#include "support/run.h"

namespace vt {
namespace {

TEST(Secrets, MaskedWhereverTheyAppear) {
  Secrets s;
  s.add("abc");  // too short to mask
  s.add("token-1");
  s.add("token-1-long");
  s.addURLPassword("https://user:p%40ss-word@host/");
  s.addFromEnvironment(testing::fakeEnv({{"VANTREEL_TOKEN", " env.tok.en "}, {"HTTPS_PROXY", "http://u:proxy-pw@p:3128"}}));
  EXPECT_EQ(s.mask("abc token-1 token-1-long p%40ss-word p@ss-word env.tok.en proxy-pw"),
            "abc *** *** *** *** *** ***");
  // A URL's password, however short, by where it stands.
  EXPECT_EQ(s.mask("Deploying to https://deployer:Zq9@host/v1"), "Deploying to https://deployer:***@host/v1");
  const auto masked = s.maskJSON(json::Object::parse(R"({"a":["x token-1 y",{"b":"env.tok.en"}],"n":1})"));
  EXPECT_EQ(json::encode(masked), R"({"a":["x *** y",{"b":"***"}],"n":1})");
}

}  // namespace
}  // namespace vt
