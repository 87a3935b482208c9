// The console: the run's secrets masked wherever output is made.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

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

// The status line: drawn in place a few times a second at most, erased
// before any other line, and never written off a live terminal.
TEST(StatusLine, RedrawnInPlaceAndErasedBeforeOtherLines) {
  std::chrono::steady_clock::time_point t{};
  for (bool live : {true, false}) {
    SCOPED_TRACE(live ? "live terminal" : "pipe");
    std::ostringstream out, err;
    {
      Reporter r(false, out, err, live, [&t] { return t; });
      r.packing(Packed{1, 1000});
      t += std::chrono::milliseconds(100);
      r.packing(Packed{2, 2000});  // too soon: not drawn
      t += std::chrono::milliseconds(200);
      r.packing(Packed{3, 3u << 20});
      r.progress(Progress{Stage::requesting});
      r.progress(Progress{Stage::uploading, 0, 4u << 20});
      t += std::chrono::seconds(1);
      r.progress(Progress{Stage::sending, 2u << 20, 4u << 20});
      r.progress(Progress{Stage::sending, 2u << 20, 4u << 20});  // nothing moved: not drawn
      t += std::chrono::seconds(1);
      r.progress(Progress{Stage::sending, 4u << 20, 4u << 20});
      r.out() << "\u2713 Deployed.\n" << std::flush;
    }
    if (live) {
      EXPECT_EQ(err.str(),
                "\rPacking: 1 file, 0.0 MiB read\x1b[K"
                "\rPacking: 3 files, 3.0 MiB read\x1b[K\r\x1b[KRequesting a release\u2026\n"
                "Uploading 4194304 bytes\u2026\n"
                "\rUploading: 2.0 of 4.0 MiB (50%), 2.0 MiB/s\x1b[K"
                "\rUploading: 4.0 of 4.0 MiB (100%), 2.0 MiB/s\x1b[K\r\x1b[K");
    } else {
      EXPECT_EQ(err.str(), "Requesting a release\u2026\nUploading 4194304 bytes\u2026\n");
    }
    EXPECT_EQ(out.str(), "\u2713 Deployed.\n");
  }
  Getenv term = [](const std::string& n) { return n == "TERM" ? std::string("xterm") : std::string(); };
  Getenv dumb = [](const std::string& n) { return n == "TERM" ? std::string("dumb") : std::string(); };
  EXPECT_TRUE(liveTerminal(Terminals{false, false, true}, term));
  EXPECT_FALSE(liveTerminal(Terminals{true, true, false}, term));
  EXPECT_FALSE(liveTerminal(Terminals{false, false, true}, dumb));
  EXPECT_FALSE(liveTerminal(Terminals{false, false, true}, testing::fakeEnv({})));
}

}  // namespace
}  // namespace vt
