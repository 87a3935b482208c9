// The console: the run's secrets masked wherever output is made.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "deployer/console.h"
#include "platform/json.h"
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
                "\rPacking: 1 file, 1000 bytes read\x1b[K"
                "\rPacking: 3 files, 3.0 MiB read\x1b[K\r\x1b[KRequesting a release\u2026\n"
                "Uploading 4194304 bytes\u2026\n"
                "\rUploading: 2.0 of 4.0 MiB (50%), 2.0 MiB/s\x1b[K"
                "\rUploaded 4.0 MiB; the service is checking it\u2026\x1b[K\r\x1b[K");
    } else {
      EXPECT_EQ(err.str(), "Requesting a release\u2026\nUploading 4194304 bytes\u2026\n");
    }
    EXPECT_EQ(out.str(), "\u2713 Deployed.\n");
  }
  // Amounts in the unit that suits them.
  EXPECT_EQ(sendingForms(Progress{Stage::sending, 690, 690}, std::chrono::milliseconds(0)).front(),
            "Uploading: 690 of 690 bytes (100%)");
  EXPECT_EQ(sendingForms(Progress{Stage::sending, 10240, 40960}, std::chrono::milliseconds(1000)).front(),
            "Uploading: 10.0 of 40.0 KiB (25%), 10.0 KiB/s");
  EXPECT_EQ(sendingForms(Progress{Stage::sending, 3u << 30, uint64_t{6} << 30}, std::chrono::milliseconds(2000)).front(),
            "Uploading: 3.0 of 6.0 GiB (50%), 1.5 GiB/s");
  EXPECT_EQ(packingForms(Packed{1, 1}).front(), "Packing: 1 file, 1 byte read");
  Getenv term = [](const std::string& n) { return n == "TERM" ? std::string("xterm") : std::string(); };
  Getenv dumb = [](const std::string& n) { return n == "TERM" ? std::string("dumb") : std::string(); };
  EXPECT_TRUE(liveTerminal(Terminals{false, false, true}, term));
  EXPECT_FALSE(liveTerminal(Terminals{true, true, false}, term));
  EXPECT_FALSE(liveTerminal(Terminals{false, false, true}, dumb));
  EXPECT_FALSE(liveTerminal(Terminals{false, false, true}, testing::fakeEnv({})));
}

// The status line fits the terminal, as wide as it is at each redraw: the
// longest form that fits (the last column left free), and nothing at all
// where no form does; no frame ever wraps.
TEST(StatusLine, FitsTheTerminalWidth) {
  std::chrono::steady_clock::time_point t{};
  struct Case {
    unsigned width;
    std::string frames;
  } cases[] = {
      {80, "\rPacking: 2 files, 3.0 MiB read\x1b[K\rUploading: 2.0 of 4.0 MiB (50%), 2.0 MiB/s\x1b[K"},
      {43, "\rPacking: 2 files, 3.0 MiB read\x1b[K\rUploading: 2.0 of 4.0 MiB (50%), 2.0 MiB/s\x1b[K"},
      {42, "\rPacking: 2 files, 3.0 MiB read\x1b[K\rUploading: 2.0 of 4.0 MiB (50%)\x1b[K"},
      {30, "\rPacking: 2 files\x1b[K\rUploading: 50%\x1b[K"},
      {15, "\rUploading: 50%\x1b[K"},
      {12, ""},
      {0, "\rPacking: 2 files, 3.0 MiB read\x1b[K\rUploading: 2.0 of 4.0 MiB (50%), 2.0 MiB/s\x1b[K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::ostringstream out, err;
    {
      Reporter r(false, out, err, true, [&t] { return t; }, [&c] { return c.width; });
      r.packing(Packed{2, 3u << 20});
      r.progress(Progress{Stage::uploading, 0, 4u << 20});
      t += std::chrono::seconds(1);
      r.progress(Progress{Stage::sending, 2u << 20, 4u << 20});
    }
    std::string frames = err.str();
    for (const std::string line : {"\r\x1b[KUploading 4194304 bytes\u2026\n", "\r\x1b[K", "Uploading 4194304 bytes\u2026\n"})
      for (size_t at; (at = frames.find(line)) != std::string::npos;) frames.erase(at, line.size());
    EXPECT_EQ(frames, c.frames);
  }
  // The width is asked again at each frame: a terminal made narrower gets
  // the shorter form next.
  unsigned width = 80;
  std::ostringstream out, err;
  {
    Reporter r(false, out, err, true, [&t] { return t; }, [&width] { return width; });
    r.progress(Progress{Stage::uploading, 0, 4u << 20});
    t += std::chrono::seconds(1);
    r.progress(Progress{Stage::sending, 1u << 20, 4u << 20});
    width = 20;
    t += std::chrono::seconds(1);
    r.progress(Progress{Stage::sending, 2u << 20, 4u << 20});
  }
  EXPECT_NE(err.str().find("\rUploading: 1.0 of 4.0 MiB (25%), 1.0 MiB/s\x1b[K\rUploading: 50%\x1b[K"),
            std::string::npos)
      << err.str();
}

}  // namespace
}  // namespace vt
