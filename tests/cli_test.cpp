// The command line as a user meets it: parsing, help, version, the order of
// checks and how failures are reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include "build_info.h"
#include "deployer/errors.h"
#include "support/fixtures.h"
#include "support/run.h"

namespace vt {
namespace {

using testing::Env;
using testing::runCli;

const std::string kHelp = helpText();

TEST(Help, IsFiftyLinesWithDescriptionsInTheTwentyFourthColumn) {
  std::istringstream lines(kHelp);
  std::string line;
  int count = 0;
  bool inList = false;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line.find('\t'), std::string::npos) << line;
    if (line == "Usage:" || line == "Environment:") inList = true;
    if (line.empty()) continue;
    if (inList && line.rfind("  ", 0) == 0 && line.rfind("  VANTREEL_TOKEN=", 0) != 0) {
      // Entries and continuation lines: the description begins at column 24.
      ASSERT_GT(line.size(), 23u) << line;
      EXPECT_NE(line[23], ' ') << line;
      EXPECT_EQ(line[22], ' ') << line;
    }
    if (line.rfind("Credentials", 0) == 0) inList = false;
  }
  EXPECT_EQ(count, 50);
  EXPECT_EQ(kHelp.back(), '\n');
  EXPECT_EQ(kHelp.rfind("vt-deploy, deploy a static build to a Vantreel app with a scoped deploy token\n\nUsage:\n", 0), 0u);
  EXPECT_NE(kHelp.find("Settings \u2192\nDeploy tokens"), std::string::npos);
  EXPECT_NE(kHelp.find("Settings \u2192 CI trusts"), std::string::npos);
  EXPECT_NE(kHelp.find("\nExit codes: 0 success \u00b7 1 runtime failure (network, upload, server rejection) \u00b7 2 "
                       "configuration error (arguments, <path>, missing or malformed token, endpoint mismatch).\n"),
            std::string::npos);
  EXPECT_EQ(kHelp.find("--trust "), kHelp.find("--trust wins"));  // --trust is not listed as an entry
  EXPECT_EQ(kHelp.find("require-url-match"), std::string::npos);
}

// Every option the flag set declares is in the man page, and every one but
// those kept for compatibility is offered by each shell's completion: the
// declarations are the one list, and these follow it.
TEST(Help, EveryDeclaredOptionIsDocumentedAndCompleted) {
  auto read = [](const char* rel) { return testing::readFile(std::string(VT_SOURCE_DIR) + "/" + rel); };
  // The words of a text, split where shell, zsh and roff syntax split them.
  auto words = [](const std::string& text) {
    std::set<std::string> out;
    std::string word;
    for (char ch : text + " ") {
      if (std::string_view(" \t\n|(){}[],'\"=*").find(ch) == std::string_view::npos) {
        word += ch;
      } else if (!word.empty()) {
        out.insert(word);
        word.clear();
      }
    }
    return out;
  };
  const std::string bash = read("completions/vt-deploy.bash");
  const auto between = [&bash](const std::string& from, const std::string& to) {
    const size_t at = bash.find(from);
    return at == std::string::npos ? std::string() : bash.substr(at, bash.find(to, at + from.size()) - at);
  };
  const auto man = words(read("man/vt-deploy.1"));
  const auto bashOffers = words(between("compgen -W \"", "\" --"));
  const auto bashTakesValue = words(between("case \"$prev\" in", ") COMPREPLY"));
  const auto zsh = words(read("completions/_vt-deploy"));
  const auto fish = read("completions/vt-deploy.fish");
  ASSERT_FALSE(man.empty() || bashOffers.empty() || bashTakesValue.empty() || zsh.empty() || fish.empty());
  for (const auto& entry : declaredOptions()) {
    // The help lists each documented option as an entry of its own, at the
    // start of a line, within 100 columns.
    if (!entry.doc.help.empty()) {
      const std::string first = entry.names[0][0] == '<' ? entry.names[0] : "-" + std::string(entry.names[0].size() > 1, '-') + entry.names[0];
      const size_t at = kHelp.find("\n  " + first);
      EXPECT_NE(at, std::string::npos) << "the help does not list " << first;
      for (size_t line = at + 1, n = 0; at != std::string::npos && n < entry.doc.help.size(); ++n) {
        const size_t end = kHelp.find('\n', line);
        EXPECT_LE(end - line, 100u) << kHelp.substr(line, end - line);
        line = end + 1;
      }
    }
    for (const std::string& name : entry.names) {
      if (name[0] == '<') continue;
      SCOPED_TRACE(name);
      const std::string dashed = (name.size() == 1 ? "-" : "--") + name;
      std::string roff;
      for (char ch : dashed) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
      EXPECT_TRUE(man.count(roff)) << "the man page does not name " << roff;
      if (entry.doc.compatibility) continue;
      EXPECT_TRUE(bashOffers.count(dashed)) << "bash";
      EXPECT_EQ(bashTakesValue.count(dashed) == 1, !entry.doc.valueName.empty()) << "bash: takes a value";
      EXPECT_TRUE(zsh.count(dashed)) << "zsh";
      EXPECT_NE(fish.find((name.size() == 1 ? " -s " : " -l ") + name + " "), std::string::npos) << "fish";
    }
  }
}

TEST(Run, AsANewUserMeetsIt) {
  const std::string noPath = "error: exactly one <path> (a folder or a .zip) is required\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {"no arguments", {}, 2, "", kHelp + noPath},
      {"help", {"--help"}, 0, "", kHelp},
      {"-h with json", {"-h", "--json"}, 0, "", kHelp},
      {"json before help", {"--json", "-help=1"}, 0, "", kHelp},
      {"version", {"--version"}, 0, std::string("vt-deploy ") + kVersion + " (git " + kCommit + ")\n", ""},
      {"version json", {"--json", "--version"}, 0,
       std::string("{\"version\":\"") + kVersion + "\",\"commit\":\"" + kCommit + "\"}\n", ""},
      {"json and no path", {"--json"}, 2,
       "{\"error\":{\"code\":\"bad_usage\",\"message\":\"exactly one \\u003cpath\\u003e (a folder or a .zip) is "
       "required\"}}\n",
       ""},
      {"undefined option", {"--json", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + kHelp},
      {"bad tag", {"--tag", "1x", "./dist"}, 2, "",
       "invalid value \"1x\" for flag -tag: tag name \"1x\" must start with a letter and use only letters, digits, "
       "dot, hyphen or underscore\n" + kHelp},
      {"bad flag syntax", {"---x"}, 2, "", "bad flag syntax: ---x\n" + kHelp},
      {"bad boolean", {"--yes=maybe", "d"}, 2, "", "invalid boolean value \"maybe\" for -yes: parse error\n" + kHelp},
      {"missing argument", {"--url"}, 2, "", "flag needs an argument: -url\n" + kHelp},
      {"tag then two paths", {"--tag", "a=1", "a", "b"}, 2, "", kHelp + noPath},
      {"options after the path are positional", {"./dist", "--yes"}, 2, "", kHelp + noPath},
      {"single dash name", {"-version"}, 0, std::string("vt-deploy ") + kVersion + " (git " + kCommit + ")\n", ""},
      {"boolean with value false", {"--version=false"}, 2, "", kHelp + noPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = runCli(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Run, OrderOfChecks) {
  const std::string tokenTaken =
      "--delete-app needs a CI trust; VANTREEL_TOKEN names one app and may not delete it. Unset the token to "
      "authenticate as the job instead.";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int code;
    std::string code_name, message;
  } cases[] = {
      {"delete-app with token", {"--delete-app", "--site-url", "https://a.example/x"}, {{"VANTREEL_TOKEN", "t"}}, 2,
       "bad_usage", tokenTaken},
      {"create-app with token", {"--create-app", "x"}, {{"VANTREEL_TOKEN", "t"}}, 2, "bad_usage",
       "--create-app needs a CI trust; VANTREEL_TOKEN names an app that already exists."},
      {"site url with token", {"--site-url", "https://a.example/", "x"}, {{"VANTREEL_TOKEN", "t"}}, 2,
       "target_not_settable",
       "--site-url is for a CI trust; VANTREEL_TOKEN already names the site and app it deploys to"},
      {"site url from env with token", {"x"}, {{"VANTREEL_TOKEN", "t"}, {"VANTREEL_SITE_URL", "nope"}}, 2,
       "target_not_settable",
       "--site-url is for a CI trust; VANTREEL_TOKEN already names the site and app it deploys to"},
      {"white-space token counts as unset", {"--delete-app"}, {{"VANTREEL_TOKEN", " \t\u00a0"}}, 2, "bad_usage",
       "--delete-app needs --site-url to say which app to delete"},
      {"create-app without site", {"--create-app", "x"}, {}, 2, "bad_usage",
       "--create-app needs --site-url to say which app to create"},
      {"bad site url", {"--site-url", " a.example/x", "x"}, {}, 2, "bad_site_url",
       "\" a.example/x\" is not a site URL; give scheme and host, e.g. https://www.example.com/preview"},
      {"site url with a query", {"--site-url", "https://a.example/x?y=1", "x"}, {}, 2, "bad_site_url",
       "a site URL carries no query or fragment: \"https://a.example/x?y=1\""},
      {"missing path", {"--json", "-y", "--url", "https://x"}, {}, 2, "bad_usage",
       "exactly one <path> (a folder or a .zip) is required"},
      {"path checked before credentials", {"--json", "/nonexistent/dist"}, {}, 2, "path_error",
       "cannot read /nonexistent/dist: stat /nonexistent/dist: no such file or directory"},
      {"no credential", {"--json", "."}, {}, 2, "token_not_set", ""},
      {"delete-app without CI", {"--json", "--delete-app", "--create-app", "--site-url", "https://a.example/p"}, {}, 2,
       "token_not_set", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    if (!json) args.insert(args.begin(), "--json");
    const auto r = runCli(args, c.env);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, "");
    const auto v = nlohmann::json::parse(r.out);
    EXPECT_EQ(v["error"]["code"], c.code_name);
    if (!c.message.empty()) {
      EXPECT_EQ(v["error"]["message"], c.message);
    }
  }
}

TEST(Run, VersionIsTheProjectsUnlessTheBuildSaysDev) {
  const std::string v = kVersion;
  EXPECT_TRUE(v == VT_PROJECT_VERSION || v == "dev") << v;
  EXPECT_EQ(std::string(kCommit).size(), 40u);
}

TEST(Run, VersionWinsOverEverything) {
  const auto r = runCli({"--version", "--delete-app", "a", "b"}, {{"VANTREEL_TOKEN", "t"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind(std::string("vt-deploy ") + kVersion + " (git ", 0), 0u);
}

TEST(Run, TextFailureGoesToStderrOnly) {
  const auto r = runCli({"--create-app", "x"}, {{"VANTREEL_TOKEN", "t"}});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: --create-app needs a CI trust; VANTREEL_TOKEN names an app that already exists.\n");
}

}  // namespace
}  // namespace vt
