// The command line as a user meets it: parsing, help, version, the order of
// checks and how failures are reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include "build_info.h"
#include "deployer/errors.h"
#include "devservice/config.h"
#include "platform/text.h"
#include "support/fixtures.h"
#include "support/run.h"

namespace vt {
namespace {

using testing::Env;
using testing::runCli;

// Runs the command through runCli with an argument list and sometimes an environment, then
// compares the exit code and both output streams with the text expected. The help text is fetched
// once here and serves twice: the layout tests examine it, and usage errors printed as text expect
// it whole on stderr, so a reworded help needs no change in those tables. The documentation tests
// read the man pages and completion scripts from the source tree, split them into words and
// compare these with the options the code declares. The tests share only this constant and the
// text helpers.
const std::string kHelp = helpText();

TEST(Help, IsFiftyLinesWithDescriptionsInTheTwentyFourthColumn) {
  std::istringstream lines(kHelp);
  std::string line;
  int count = 0;
  bool inList = false;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line.find('\t'), std::string::npos) << line;
    // Either heading opens a list whose indented lines must keep the column. A blank line is
    // counted but changes nothing else, so it does not end the list.
    if (line == "Usage:" || line == "Environment:") inList = true;
    if (line.empty()) continue;
    // With position 0, rfind matches only at the start of the line, so the first test means
    // "indented by two spaces". The VANTREEL_TOKEN= line is exempt from the column rule.
    if (inList && line.rfind("  ", 0) == 0 && line.rfind("  VANTREEL_TOKEN=", 0) != 0) {
      // Entries and continuation lines: the description begins at column 24.
      ASSERT_GT(line.size(), 23u) << line;
      // Index 23 is the 24th column, where the description starts, and index 22 the gap before it.
      // An entry name long enough to run into its description fails one of the two.
      EXPECT_NE(line[23], ' ') << line;
      EXPECT_EQ(line[22], ' ') << line;
    }
    // The text from here on is prose, so its indented lines are free of the column rule.
    if (line.rfind("Credentials", 0) == 0) inList = false;
  }
  // Blank lines count too, while the final newline adds no line of its own, since getline returns
  // nothing after it.
  EXPECT_EQ(count, 50);
  EXPECT_EQ(kHelp.back(), '\n');
  EXPECT_EQ(kHelp.rfind("vt-deploy, deploy a static build to a Vantreel app with a scoped deploy token\n\nUsage:\n", 0), 0u);
  // The line break after the arrow is part of the expected text, so rewrapping this sentence fails
  // here.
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
std::string readSource(const char* rel) { return testing::readFile(std::string(VT_SOURCE_DIR) + "/" + rel); }

// The words of a text, split where shell, zsh and roff syntax split them.
std::set<std::string> wordsOf(const std::string& text) {
  // The space appended to the text flushes the last word. Hyphen and backslash are not separators,
  // so an option stays one word, even in roff's spelling, while "[--tag=" yields just "--tag".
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
}

// The part of `text` from the first `from` after `after` up to the next `to`.
std::string between(const std::string& text, const std::string& from, const std::string& to,
                    const std::string& after = "") {
  // The result starts with `from` itself and stops before `to`: "[" and "]" in "a[b]c" give "[b".
  // An empty `after` is found at 0, so the search covers the whole text. If `after` or `from` is
  // missing the result is empty, which callers assert against; if `to` is missing, substr cuts the
  // oversized count and the result runs to the end of the text.
  const size_t start = text.find(after);
  const size_t at = start == std::string::npos ? start : text.find(from, start);
  return at == std::string::npos ? std::string() : text.substr(at, text.find(to, at + from.size()) - at);
}

// Roff's spelling of an option: each hyphen escaped.
std::string roff(const std::string& dashed) {
  std::string out;
  // Hyphens inside a name are escaped as well, so --create-app becomes \-\-create\-app, the form
  // in which wordsOf finds it in the man page.
  for (char ch : dashed) out += ch == '-' ? std::string("\\-") : std::string(1, ch);
  return out;
}

TEST(Help, EveryDeclaredOptionIsDocumentedAndCompleted) {
  const auto read = readSource;
  const auto words = wordsOf;
  const std::string bash = read("completions/vt-deploy.bash");
  // The lambda's own name is already in scope inside its initializer and hides the function, so
  // the call has to be qualified with vt::.
  const auto between = [&bash](const std::string& from, const std::string& to) { return vt::between(bash, from, to); };
  const auto man = words(read("man/vt-deploy.1"));
  const auto bashOffers = words(between("compgen -W \"", "\" --"));
  // The patterns of this case statement are the options after which the next word is a value;
  // wordsOf splits them at the "|".
  const auto bashTakesValue = words(between("case \"$prev\" in", ") COMPREPLY"));
  const auto zsh = words(read("completions/_vt-deploy"));
  const auto fish = read("completions/vt-deploy.fish");
  // An empty result means that a file or one of the marker texts was not found. Stopping here
  // gives one clear failure instead of one for each option.
  ASSERT_FALSE(man.empty() || bashOffers.empty() || bashTakesValue.empty() || zsh.empty() || fish.empty());
  for (const auto& entry : declaredOptions()) {
    // The help lists each documented option as an entry of its own, at the
    // start of a line, within 100 columns.
    if (!entry.doc.help.empty()) {
      // A positional such as <path> is listed as it is. For an option the bool becomes a count of
      // extra hyphens, 0 or 1, so "y" gives "-y" and "url" gives "--url".
      const std::string first = entry.names[0][0] == '<' ? entry.names[0] : "-" + std::string(entry.names[0].size() > 1, '-') + entry.names[0];
      const size_t at = kHelp.find("\n  " + first);
      EXPECT_NE(at, std::string::npos) << "the help does not list " << first;
      // The match begins at the newline before the entry, so at + 1 is its first character. The
      // loop then measures as many lines of the help as the declaration has help lines, and does
      // not run at all when the entry was not found.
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
      EXPECT_TRUE(man.count(roff(dashed))) << "the man page does not name " << roff(dashed);
      // This comes after the man page check because compatibility options must still be
      // documented, though completion need not offer them.
      if (entry.doc.compatibility) continue;
      EXPECT_TRUE(bashOffers.count(dashed)) << "bash";
      // Comparing two booleans checks both directions: an option with a value must be in the case
      // list, and a plain switch must not be.
      EXPECT_EQ(bashTakesValue.count(dashed) == 1, !entry.doc.valueName.empty()) << "bash: takes a value";
      EXPECT_TRUE(zsh.count(dashed)) << "zsh";
      // The space after the name makes it match whole, so "url" is not satisfied by a longer
      // option that begins with it.
      EXPECT_NE(fish.find((name.size() == 1 ? " -s " : " -l ") + name + " "), std::string::npos) << "fish";
    }
  }
}

// The stand-in's options, the service's and `token`'s, follow their one
// declaration as vt-deploy's do: each is in the usage text and the man page,
// and each shell completes exactly the declared ones, the token's after
// "token" and the service's otherwise.
TEST(Help, EveryStandInOptionIsDocumentedAndCompleted) {
  const auto man = wordsOf(readSource("man/vt-devservice.1"));
  // One bash file and one zsh file serve both programs, so each is first cut down to the function
  // for vt-devservice. Otherwise the options of vt-deploy would be found here too.
  const std::string bash = between(readSource("completions/vt-deploy.bash"), "_vt_devservice()", "\ncomplete -F");
  const std::string zsh = between(readSource("completions/_vt-deploy"), "_vt-devservice()", "\n}\n");
  const std::string fish = readSource("completions/vt-devservice.fish");
  ASSERT_FALSE(man.empty() || bash.empty() || zsh.empty() || fish.empty());
  const std::string usage = dev::usageText();
  struct Command {
    const char* name;
    std::vector<flags::FlagSet::Entry> options;
    std::set<std::string> bashOffers, zshOffers;
    std::string fishCondition;
  };
  // The first _arguments call, up to the return, is the one for "token"; the service's own call is
  // found by searching after "fi".
  const std::string zshToken = between(zsh, "_arguments", "return");
  const std::vector<Command> commands = {
      {"vt-devservice", dev::serveOptions(), wordsOf(between(bash, "compgen -W \"", "\" --", "else")),
       wordsOf(between(zsh, "_arguments", "\n\n", "fi")), "-n 'not __fish_seen_subcommand_from token'"},
      {"vt-devservice token", dev::tokenOptions(), wordsOf(between(bash, "compgen -W \"", "\" --", "token ]]")),
       wordsOf(zshToken), "-n '__fish_seen_subcommand_from token'"},
  };
  // One case list serves both commands, so an option name declared by both must take a value in
  // both or in neither.
  const auto bashTakesValue = wordsOf(between(bash, "case \"$prev\" in", "esac"));
  for (const Command& c : commands) {
    SCOPED_TRACE(c.name);
    std::set<std::string> declared;
    for (const auto& entry : c.options) {
      const std::string dashed = "--" + entry.names[0];
      SCOPED_TRACE(dashed);
      declared.insert(dashed);
      // A value name appears in capitals after the option, so "dir" is looked for as "DIR". A
      // switch must be followed by a space.
      EXPECT_NE(usage.find("\n  " + dashed + (entry.doc.valueName.empty() ? " " : " " + text::toUpper(entry.doc.valueName))),
                std::string::npos);
      EXPECT_TRUE(man.count(roff(dashed))) << "the man page does not name " << roff(dashed);
      EXPECT_TRUE(c.bashOffers.count(dashed)) << "bash";
      EXPECT_EQ(bashTakesValue.count(dashed) == 1, !entry.doc.valueName.empty()) << "bash: takes a value";
      EXPECT_TRUE(c.zshOffers.count(dashed) || c.zshOffers.count(dashed + "=")) << "zsh";
      EXPECT_NE(fish.find(c.fishCondition + " -l " + entry.names[0] + " "), std::string::npos) << "fish";
    }
    // Nothing offered that is not declared.
    for (const auto& offered : {c.bashOffers, c.zshOffers})
      for (const std::string& w : offered)
        if (w.rfind("--", 0) == 0) {
          EXPECT_TRUE(declared.count(w) || declared.count(w.substr(0, w.size() - 1))) << w << " is offered, not declared";
        }
  }
}

// Parse errors and help go to stderr as text even with --json, while a missing path is found after
// parsing and so becomes JSON on stdout. The help comes after a parse error's message but before
// the missing path's. Help and version answer with code 0, but --version=false counts as not asked
// for and runs on into the path check.
TEST(Run, AsANewUserMeetsIt) {
  const std::string noPath = "error: exactly one <path> (a folder or a .zip) is required\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    // Both streams are compared whole, so an empty string here means that the stream must stay
    // silent.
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

// Several rows are wrong in more than one way and show which check wins. The site URL "nope" from
// the environment is not reported as malformed, because the conflict with the token comes first. A
// token of space, tab and no-break space counts as unset, so that row gets past the token conflict
// and fails on the missing site URL instead.
TEST(Run, OrderOfChecks) {
  const std::string tokenTaken =
      "--delete-app needs a CI trust; VANTREEL_TOKEN names one app and may not delete it. Unset the token to "
      "authenticate as the job instead.";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int code;
    // An empty message leaves the wording unchecked and tests only the code, as in the rows for
    // token_not_set.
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
    // The option goes in front because anything after the path is positional: "x --json" would be
    // read as two paths.
    if (!json) args.insert(args.begin(), "--json");
    const auto r = runCli(args, c.env);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, "");
    // parse throws unless stdout holds exactly one JSON document, so stray output also fails the
    // row.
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
  // A full SHA-1 commit hash has 40 hex digits, so an abbreviated one fails.
  EXPECT_EQ(std::string(kCommit).size(), 40u);
}

TEST(Run, VersionWinsOverEverything) {
  // Without --version these arguments would fail, both for deleting with a token and for naming
  // two paths.
  const auto r = runCli({"--version", "--delete-app", "a", "b"}, {{"VANTREEL_TOKEN", "t"}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind(std::string("vt-deploy ") + kVersion + " (git ", 0), 0u);
}

TEST(Run, TextFailureGoesToStderrOnly) {
  // The same mistake as a row in OrderOfChecks, here without --json: the message gains the "error:
  // " prefix, and no help is printed with it.
  const auto r = runCli({"--create-app", "x"}, {{"VANTREEL_TOKEN", "t"}});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: --create-app needs a CI trust; VANTREEL_TOKEN names an app that already exists.\n");
}

}  // namespace
}  // namespace vt
