// The built vt-deploy as a user or a pipeline runs it: a process with its
// own environment and streams, against vt-devservice and scripted servers
// over real HTTP and HTTPS on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "platform/json.h"
#include "platform/text.h"
#include "build_info.h"
#include "support/jwt.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/secrets.h"
#include "support/server.h"

namespace vt {
namespace {

using testing::DevService;
using testing::ProcResult;
using testing::runProcess;
using Env = std::map<std::string, std::string>;

const std::string kSite = VT_EXAMPLE_SITE;

// Runs the built vt-deploy. Every run is checked for leaked credentials: the
// values of the credential variables it was given, and any JWT at all (the
// deploy tokens the service mints never reach the test, so their shape is
// what is looked for: a base64url JSON header, "eyJhbGciOi...").
ProcResult deploy(const std::vector<std::string>& args, const Env& env, const std::string& input = "") {
  ProcResult r = runProcess(testing::vtDeployBin(), args, env, input);
  testing::expectNoSecrets(r.out, r.err, {"eyJhbGciOi"}, env);
  return r;
}

struct Fetched {
  int status = 0;
  std::string body;
};

// GETs `url` as a visitor's browser would, a *.localhost name at
// 127.0.0.1; a failure to connect fails the test.
Fetched fetch(const std::string& url, const std::string& caFile = "") {
  const std::string origin = url.substr(0, url.find('/', 8));
  const std::string hostPort = origin.substr(origin.find("://") + 3);
  const std::string host = hostPort.substr(0, hostPort.rfind(':'));
  const bool local = host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0;
  httplib::Client c(local ? "http://127.0.0.1" + hostPort.substr(host.size()) : origin);
  if (!caFile.empty()) c.set_ca_cert_path(caFile.c_str());
  httplib::Headers headers;
  if (local) headers.emplace("Host", hostPort);
  auto res = c.Get(url.substr(url.find('/', 8)), headers);
  if (!res) {
    ADD_FAILURE() << "GET " << url << ": " << httplib::to_string(res.error());
    return {};
  }
  return Fetched{res->status, res->body};
}

std::string between(const std::string& s, const std::string& a, const std::string& b) {
  const auto i = s.find(a);
  if (i == std::string::npos) return "";
  const auto j = s.find(b, i + a.size());
  return s.substr(i + a.size(), j == std::string::npos ? std::string::npos : j - i - a.size());
}

TEST(EndToEnd, StoredTokenWithoutApp) {
  DevService svc;
  const std::string token = svc.token("demo.local");
  auto r = deploy({"--yes", "--tag", "sha=abc", kSite}, {{"VANTREEL_TOKEN", "  " + token + "\n"}});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string release = between(r.out, "Release ", " is live");
  const std::string url = between(r.out, " is live at ", "\n");
  EXPECT_EQ(r.out, "Deploying to " + svc.endpoint() + "\n  from " + kSite + "\n  tagged sha: abc\n\u2713 Deployed. Release " +
                       release + " is live at " + url + "\n");
  EXPECT_EQ(url, svc.siteURL("demo.local"));
  EXPECT_EQ(r.err.substr(0, 24), "Requesting a release\u2026\n");
  EXPECT_NE(fetch(url).body.find("Deployed with vt-deploy"), std::string::npos);
  testing::expectNoSecrets(r.out, r.err, {token});
}

// Deploying a repository's root by mistake publishes its files, never its
// history.
TEST(EndToEnd, RepositoryHistoryIsNotPublished) {
  DevService svc;
  testing::TempDir repo;
  repo.write("index.html", "<p>site</p>");
  repo.write(".git/HEAD", "ref: refs/heads/main");
  repo.write(".well-known/security.txt", "Contact: security@example.com");
  auto r = deploy({"--yes", repo.str()}, {{"VANTREEL_TOKEN", svc.token("demo.local")}});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string url = between(r.out, " is live at ", "\n");
  EXPECT_EQ(fetch(url + "index.html").body, "<p>site</p>");
  EXPECT_EQ(fetch(url + ".well-known/security.txt").body, "Contact: security@example.com");
  EXPECT_EQ(fetch(url + ".git/HEAD").status, 404) << "the repository's history is public";
}

TEST(EndToEnd, CiModeFindsCreatesAndDeletesApps) {
  DevService svc;
  const Env gitlab = {{"VANTREEL_OIDC_TOKEN", "ci.oidc-token-value.sig"}, {"VANTREEL_URL", svc.endpoint()}};
  const std::string site = "https://www.example.com/preview/pr-7";

  auto missing = deploy({"--json", "--yes", "--site-url", site, kSite}, gitlab);
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "{\"error\":{\"code\":\"app_not_found\",\"message\":\"no app serves /preview/pr-7; pass "
                         "--create-app to create it\"}}\n");
  EXPECT_EQ(missing.err, "Authenticated with GitLab CI OIDC (trust dev-trust)\nDeploying to " + svc.endpoint() +
                             "\n  app /preview/pr-7 on site www.example.com\n  from " + kSite + "\n");

  auto created = deploy({"--create-app", "-y", "--site-url", site, kSite}, gitlab);
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string url = between(created.out, " is live at ", "\n");
  EXPECT_EQ(url, svc.siteURL("www.example.com", "/preview/pr-7/"));
  EXPECT_NE(fetch(url).body.find("Deployed with vt-deploy"), std::string::npos);

  auto again = deploy({"-y", "--site-url", site + "/", kSite}, gitlab);
  ASSERT_EQ(again.code, 0) << again.err;

  // A token that names an app deploys there without looking it up.
  httplib::Client c(svc.base());
  auto apps = c.Get("/v1/apps", {{"Authorization", "Bearer " + svc.token("www.example.com")}});
  ASSERT_TRUE(apps);
  const std::string appId = between(apps->body, "\"appId\":\"", "\"");
  ASSERT_FALSE(appId.empty());
  const std::string appToken = svc.token("www.example.com", appId);
  auto named = deploy({"--yes", kSite}, {{"VANTREEL_TOKEN", appToken}});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(named.out.substr(0, named.out.find("  from")),
            "Deploying to " + svc.endpoint() + "\n  app " + appId + " on site www.example.com\n");

  auto deleted = deploy({"--site-url", site + "/", "--delete-app", "ignored", "args"}, gitlab);
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Authenticated with GitLab CI OIDC (trust dev-trust)\n\u2713 Deleted the app at /preview/pr-7\n");
  for (int i = 0; i < 2; ++i) {
    auto nothing = deploy({"--json", "--delete-app", "--site-url", site}, gitlab);
    EXPECT_EQ(nothing.code, 0);
    EXPECT_EQ(nothing.out, "{\"path\":\"/preview/pr-7\",\"deleted\":false,\"endpoint\":\"" + svc.endpoint() +
                               "\",\"version\":\"" + kVersion + "\"}\n");
    EXPECT_EQ(nothing.err, "Authenticated with GitLab CI OIDC (trust dev-trust)\n");
  }
  auto text = deploy({"--delete-app", "--site-url", site}, gitlab);
  EXPECT_EQ(text.out, "Authenticated with GitLab CI OIDC (trust dev-trust)\n\u2713 No app at /preview/pr-7; nothing to delete\n");
  for (const auto& r : {missing, created, again, named, deleted, text}) testing::expectNoSecrets(r.out, r.err, {"oidc-token-value", appToken});
}

TEST(EndToEnd, GithubActionsJobWithJsonOutput) {
  DevService svc;
  testing::TestServer gh;
  gh.on().Get("/_apis/token", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer gh-request-credential") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"value":"gh.oidc-jwt-secret.sig"})", "application/json");
  });
  gh.start();
  const Env env = {{"ACTIONS_ID_TOKEN_REQUEST_URL", gh.url("/_apis/token?api-version=2.0")},
                   {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "gh-request-credential"},
                   {"VANTREEL_TRUST_ID", "repo-main"},
                   {"VANTREEL_SITE_URL", "https://docs.example.org"}};
  auto r = deploy({"--json", "--yes", "--create-app", "--url", svc.endpoint() + "/", "--tag", "sha=abc", "--tag", "build", kSite}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  const auto v = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"releaseId", "url", "endpoint", "status", "version", "tags"}));
  EXPECT_EQ(v["url"], svc.siteURL("docs.example.org"));
  EXPECT_EQ(v["endpoint"], svc.endpoint());
  EXPECT_EQ(v["status"], "published");
  EXPECT_EQ(v["tags"].dump(), R"([{"name":"sha","value":"abc"},{"name":"build"}])");
  EXPECT_EQ(r.err.substr(0, r.err.find("Requesting")),
            "Authenticated with GitHub Actions OIDC (trust repo-main)\nDeploying to " + svc.endpoint() +
                "\n  app / on site docs.example.org\n  from " + kSite + "\n  tagged sha: abc, build\n");
  EXPECT_EQ(gh.seen().at(0).target, "/_apis/token?api-version=2.0&audience=http%3A%2F%2F127.0.0.1%3A" +
                                        std::to_string(svc.port()));
  testing::expectNoSecrets(r.out, r.err, {"gh-request-credential", "oidc-jwt-secret"});
}

TEST(EndToEnd, ConfirmationPrompt) {
  DevService svc;
  const std::string token = svc.token("demo.local");
  enum Outcome { proceeds, aborted, unattended };
  struct Case {
    std::string input;
    Outcome outcome;
  } cases[] = {{"y", proceeds},   {"YES\n", proceeds}, {" Yes \n", proceeds}, {"yep\n", aborted},
               {"\n", aborted},   {"n\ny\n", aborted}, {"", unattended}};
  const std::string announced = "Deploying to " + svc.endpoint() + "\n  from " + kSite + "\nProceed? [y/N] ";
  const std::string noAnswer = "no answer to the confirmation prompt (standard input is not a terminal and ended); "
                               "pass --yes to deploy unattended";
  for (const auto& c : cases) {
    SCOPED_TRACE(text::quote(c.input));
    auto r = deploy({kSite}, {{"VANTREEL_TOKEN", token}}, c.input);
    switch (c.outcome) {
      case proceeds:
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.rfind(announced + "\u2713 Deployed. Release ", 0), 0u) << r.out;
        EXPECT_NE(r.err.find("Publishing\u2026"), std::string::npos);
        break;
      case aborted:
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, announced + "Aborted.\n");
        EXPECT_EQ(r.err, "");
        break;
      case unattended:
        // A pipeline without --yes fails instead of passing with nothing deployed.
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, announced + "\n");
        EXPECT_EQ(r.err, "error: " + noAnswer + "\n");
        break;
    }
  }
  auto json = deploy({"--json", kSite}, {{"VANTREEL_TOKEN", token}}, "no\n");
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, "Deploying to " + svc.endpoint() + "\n  from " + kSite + "\nProceed? [y/N] Aborted.\n");
  auto jsonUnattended = deploy({"--json", kSite}, {{"VANTREEL_TOKEN", token}}, "");
  EXPECT_EQ(jsonUnattended.code, 2);
  EXPECT_EQ(jsonUnattended.out, "{\"error\":{\"code\":\"bad_usage\",\"message\":\"" + noAnswer + "\"}}\n");
  EXPECT_EQ(jsonUnattended.err, announced + "\n");

  // At a real terminal, Ctrl-D is the person's answer: aborted, exit 0.
  auto releases = [&svc] {
    std::error_code ec;
    const auto it = std::filesystem::directory_iterator(svc.dataDir() / "releases", ec);
    return ec ? 0 : std::distance(it, std::filesystem::directory_iterator());
  };
  const auto before = releases();
  auto ctrlD = testing::runInTerminal(testing::vtDeployBin(), {kSite}, {{"VANTREEL_TOKEN", token}}, {}, "\x04");
  EXPECT_EQ(ctrlD.code, 0) << ctrlD.screen;
  EXPECT_NE(ctrlD.screen.find("Proceed? [y/N] Aborted.\r\n"), std::string::npos) << ctrlD.screen;
  EXPECT_EQ(releases(), before) << "something was deployed";

  // An answer that never ends its line (/dev/zero) is read no further than
  // an answer can be long: declined, in bounded memory.
  const auto endless = testing::runMeasured("/bin/sh", {"-c", "exec \"$0\" \"$@\" < /dev/zero", testing::vtDeployBin(), kSite},
                                            {{"VANTREEL_TOKEN", token}});
  EXPECT_EQ(endless.proc.code, 0) << endless.proc.err;
  EXPECT_EQ(endless.proc.out, announced + "Aborted.\n");
  EXPECT_LT(endless.peakKiB - testing::startupPeakKiB(testing::vtDeployBin()), testing::kKeptKiB);
  EXPECT_EQ(releases(), before) << "something was deployed";
}

// Warnings that prevent harm: a folder holding files that usually hold
// secrets, links that are left out, no index.html. One line each on
// stderr, before the prompt, or after packing with --yes; stdout, and the
// JSON object under --json, are what they always were.
TEST(EndToEnd, WarningsBeforeHarm) {
  DevService svc;
  const std::string token = svc.token("demo.local");
  testing::TempDir site;
  site.write("home.html", "<p>home</p>");
  for (const char* name : {".env", "a/.env.local", "b/.npmrc", "c/.pypirc", "d/.git-credentials"}) site.write(name, "x=1");
  std::filesystem::create_symlink("home.html", site.path() / "index.html");
  const std::string warnings =
      "warning: files that usually hold secrets will be published: .env, a/.env.local, b/.npmrc and 2 more\n"
      "warning: 1 link was skipped: links inside the folder are not followed\n"
      "warning: " + site.str() + " has no index.html at its root, so its address shows no page\n";
  const std::string steps = "Requesting a release\u2026\nUploading ";

  const auto yes = deploy({"--yes", site.str()}, {{"VANTREEL_TOKEN", token}});
  EXPECT_EQ(yes.code, 0) << yes.err;
  EXPECT_EQ(yes.err.rfind(warnings + steps, 0), 0u) << yes.err;
  EXPECT_EQ(yes.out.rfind("Deploying to " + svc.endpoint() + "\n  from " + site.str() + "\n\u2713 Deployed. Release ", 0), 0u)
      << yes.out;
  // The files are published all the same: the warning is the mend.
  EXPECT_EQ(fetch(svc.base() + "/s/demo.local/.env").body, "x=1");

  const auto json = deploy({"--yes", "--json", site.str()}, {{"VANTREEL_TOKEN", token}});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out.find("warning"), std::string::npos);
  EXPECT_TRUE(json::parse(json.out, json::Extent::wholeText)) << json.out;
  EXPECT_NE(json.err.find(warnings + steps), std::string::npos) << json.err;

  const auto asked = deploy({site.str()}, {{"VANTREEL_TOKEN", token}}, "n\n");
  EXPECT_EQ(asked.code, 0);
  EXPECT_EQ(asked.out, "Deploying to " + svc.endpoint() + "\n  from " + site.str() + "\nProceed? [y/N] Aborted.\n");
  EXPECT_EQ(asked.err, warnings);
}

// At a terminal, Ctrl-C stops the command: it says what was published, if
// anything, and ends by SIGINT as the shell expects. With stderr not a
// terminal, SIGINT ends it at once, as it always did.
TEST(EndToEnd, CtrlCSaysWhatWasPublished) {
  testing::TestServer held;
  std::atomic<bool> release{false};
  // A reply held back until the test is done with it.
  const auto hold = [&release] {
    for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  held.on().Post("/slow/releases", [&hold](const httplib::Request&, httplib::Response& res) {
    hold();
    res.status = 503;
  });
  held.on().Post("/v1/releases", [&held](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content(R"({"releaseId":"r1","uploadUrl":")" + held.url("/up/r1") + R"("})", "application/json");
  });
  held.on().Put("/up/r1", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  held.on().Get("/v1/releases/r1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ready"})", "application/json");
  });
  held.on().Post("/v1/publish", [&hold](const httplib::Request&, httplib::Response& res) {
    hold();
    res.set_content(R"({"url":"https://live/"})", "application/json");
  });
  held.start();
  const auto tokenFor = [&held](const std::string& endpoint) {
    return Env{{"VANTREEL_TOKEN", testing::jwt(R"({"url":")" + held.url(endpoint) + R"("})")}};
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    testing::TerminalStreams tty;
    std::string typeWhen, said;
  } cases[] = {
      {"at the prompt", {kSite}, tokenFor("/v1/releases"), {}, "Proceed? [y/N] ", "cancelled; nothing was published"},
      {"while a release is requested", {"--yes", kSite}, tokenFor("/slow/releases"), {}, "Requesting a release\u2026",
       "cancelled; nothing was published"},
      {"while publishing", {"--yes", kSite}, tokenFor("/v1/releases"), {}, "Publishing\u2026",
       "cancelled while publishing; the release may be live"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = testing::runInTerminal(testing::vtDeployBin(), c.args, c.env, c.tty, "\x03", std::chrono::seconds(15), c.typeWhen);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "the command went on";
    EXPECT_EQ(r.signal, SIGINT) << r.screen;
    EXPECT_NE(r.screen.find(c.said + "\r\n"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("Deployed"), std::string::npos) << r.screen;
  }

  // stderr a pipe: no handler, no words; the signal ends it as before.
  const auto piped = testing::runInTerminal(testing::vtDeployBin(), {kSite}, tokenFor("/v1/releases"), {true, false, false}, "\x03",
                                            std::chrono::seconds(15), "Proceed? [y/N] ");
  EXPECT_EQ(piped.signal, SIGINT);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "Deploying to " + held.url("/v1/releases") + "\n  from " + kSite + "\nProceed? [y/N] ");
  release = true;
  held.stop();
}

// What a terminal shows once carriage returns and "erase to the end of the
// line" have done their work: the lines a person reads at the end.
std::vector<std::string> rendered(const std::string& screen) {
  std::vector<std::string> lines;
  std::string line;
  size_t col = 0;
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen.compare(i, 3, "\x1b[K") == 0) {
      line.resize(col);
      i += 2;
    } else if (screen[i] == '\r') {
      col = 0;
    } else if (screen[i] == '\n') {
      lines.push_back(line);
      line.clear();
      col = 0;
    } else {
      if (col < line.size()) line[col] = screen[i];
      else line.push_back(screen[i]);
      ++col;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A site of 301 pages, one of them its index.
void writeManyPages(const testing::TempDir& site) {
  site.write("index.html", "<a href=page0.html>pages</a>");
  for (int i = 0; i < 300; ++i) site.write("page" + std::to_string(i) + ".html", std::string(2000 + i, 'a' + i % 26));
}

// The lines a person reads at a terminal after a deploy: those of a pipe,
// then the summary of what it took.
void expectPipedLinesThenSummary(const std::string& screen, const std::string& piped) {
  auto lines = rendered(screen);
  ASSERT_FALSE(lines.empty()) << screen;
  EXPECT_TRUE(lines.back().starts_with("Packed 301 files (")) << lines.back();
  EXPECT_NE(lines.back().find(" archive; deployed in "), std::string::npos) << lines.back();
  lines.pop_back();
  EXPECT_EQ(lines, splitLines(piped)) << screen;
}

// Packing and uploading show one transient status line on a terminal, and
// nothing of it anywhere else: a pipe gets exactly the lines it always
// got, and so does a terminal that cannot redraw (TERM=dumb).
TEST(EndToEnd, ProgressLineOnlyOnATerminal) {
  DevService svc;
  testing::TempDir site;
  writeManyPages(site);
  const Env env = {{"VANTREEL_TOKEN", svc.token("demo.local")}};
  const auto piped = deploy({"--yes", site.str()}, env);
  ASSERT_EQ(piped.code, 0) << piped.err;
  const auto lines = splitLines(piped.err);
  ASSERT_EQ(lines.size(), 4u) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
  EXPECT_EQ(piped.err.find('\x1b'), std::string::npos);

  Env xterm = env;
  xterm["TERM"] = "xterm-256color";
  const auto live = testing::runInTerminal(testing::vtDeployBin(), {"--yes", site.str()}, xterm, {false, false, true});
  ASSERT_EQ(live.code, 0) << live.screen;
  // The same lines in the end, and the summary; the frames were drawn over
  // and erased.
  expectPipedLinesThenSummary(live.screen, piped.err);
  // The first frame of each comes at once; later ones a few times a second.
  EXPECT_NE(live.screen.find("\rPacking: 1 file, 28 bytes read\x1b[K"), std::string::npos) << live.screen;
  // Once the archive is out, and while it is extracted, the service is
  // said to be checking it.
  EXPECT_NE(live.screen.find(" KiB; the service is checking it\u2026\x1b[K"), std::string::npos) << live.screen;
  EXPECT_NE(live.screen.find("\rThe service is checking the release\u2026\x1b[K"), std::string::npos) << live.screen;
  EXPECT_NE(live.screen.find("\x1b[K\r\x1b[KWaiting for extraction\u2026\r\n"), std::string::npos) << live.screen;
  EXPECT_NE(live.screen.find("\r\x1b[KRequesting a release\u2026\r\n"), std::string::npos) << live.screen;
  // Standard output, a pipe here, is untouched by what stderr shows.
  EXPECT_EQ(splitLines(live.out).size(), splitLines(piped.out).size());
  EXPECT_EQ(live.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(live.out.substr(0, live.out.find("Release ")), piped.out.substr(0, piped.out.find("Release ")));

  Env dumb = env;
  dumb["TERM"] = "dumb";
  const auto plain = testing::runInTerminal(testing::vtDeployBin(), {"--yes", site.str()}, dumb, {false, false, true});
  ASSERT_EQ(plain.code, 0) << plain.screen;
  std::string crlf;
  for (char c : piped.err) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(plain.screen, crlf);
}

// The status line fits the terminal it is drawn on: at each width its
// frames stay within it, where none fits nothing is drawn, and the lines a
// person reads in the end are the same.
TEST(EndToEnd, ProgressLineFitsTheTerminal) {
  DevService svc;
  testing::TempDir site;
  writeManyPages(site);
  const Env env = {{"VANTREEL_TOKEN", svc.token("demo.local")}, {"TERM", "xterm-256color"}};
  const auto piped = deploy({"--yes", site.str()}, env);
  ASSERT_EQ(piped.code, 0) << piped.err;
  for (unsigned short width : {30, 20, 12}) {
    SCOPED_TRACE(width);
    testing::TerminalStreams tty{false, false, true, width};
    const auto live = testing::runInTerminal(testing::vtDeployBin(), {"--yes", site.str()}, env, tty);
    ASSERT_EQ(live.code, 0) << live.screen;
    expectPipedLinesThenSummary(live.screen, piped.err);
    // Frames of packing and uploading, besides the short "Checking…".
    size_t frames = 0;
    for (size_t at = 0; (at = live.screen.find('\r', at)) != std::string::npos; ++at) {
      const size_t end = live.screen.find("\x1b[K", at);
      if (end == std::string::npos || end == at + 1 || live.screen.compare(at, 2, "\r\n") == 0) continue;
      const std::string frame = live.screen.substr(at + 1, end - at - 1);
      EXPECT_LT(frame.size(), width) << frame;
      if (frame != "Checking\u2026") ++frames;
    }
    EXPECT_EQ(frames > 0, width > 12) << live.screen;
  }
}

// Output written to a pipe nobody reads any more is lost, but the exit code
// is still the run's own.
TEST(EndToEnd, ClosedOutputDoesNotChangeTheExitCode) {
  DevService svc;
  const std::string token = svc.token("demo.local");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--json", "--version"}, {"--yes", kSite}}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);  // the reader is gone before anything is written
    testing::Launch l;
    l.exe = testing::vtDeployBin();
    l.args = args;
    l.env = {"VANTREEL_TOKEN=" + token};
    l.out = fds[1];
    l.err = fds[1];
    l.defaultPipeSignal = true;  // as a shell would start it, not as this test process runs
    const pid_t pid = testing::spawnProcess(l);
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(EndToEnd, HttpsTrustComesFromTheSystemOrSslCertFile) {
  testing::DevServiceOptions tls;
  tls.tls = true;
  DevService svc(tls);
  const std::string token = svc.token("secure.example");
  const auto& pki = testing::TestPKI::get();
  auto trusted = deploy({"--yes", kSite}, {{"VANTREEL_TOKEN", token}, {"SSL_CERT_FILE", pki.caFile}});
  ASSERT_EQ(trusted.code, 0) << trusted.err;
  EXPECT_NE(fetch(between(trusted.out, " is live at ", "\n"), pki.caFile).body.find("Deployed with vt-deploy"),
            std::string::npos);
  auto untrusted = deploy({"--json", "--yes", kSite}, {{"VANTREEL_TOKEN", token}});
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_NE(untrusted.out.find("\"code\":\"deploy_failed\""), std::string::npos);
  testing::expectNoSecrets(untrusted.out, untrusted.err, {token});
}

TEST(EndToEnd, FailingStepsAndTheirExitCodes) {
  DevService svc;
  testing::DevServiceOptions refuse;
  refuse.refuseError = "invalid_grant";
  refuse.refuseDescription = "repository not trusted";
  DevService refusing(refuse);
  testing::TempDir d;
  d.write("bad.zip", "this is not a zip archive");
  // An archive whose entry would land outside the release folder.
  const auto [zipped, zipLog] =
      testing::shell("cd '" + d.str() + "' && mkdir -p x && echo evil > evil && cd x && zip -q ../escape.zip ../evil");
  ASSERT_EQ(zipped, 0) << zipLog;
  const std::string token = svc.token("demo.local");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int code;
    std::string errorCode, messageStart;
  } cases[] = {
      {"exchange refused", {"-y", kSite}, {{"VANTREEL_OIDC_TOKEN", "a.b.c"}, {"VANTREEL_URL", refusing.endpoint()}}, 2,
       "exchange_refused", "this pipeline is not trusted to deploy (invalid_grant: repository not trusted)."},
      {"exchange unreachable", {"-y", kSite}, {{"BITBUCKET_STEP_OIDC_TOKEN", "a.b.c"}, {"VANTREEL_URL", "http://127.0.0.1:1/v1/releases"}},
       1, "exchange_failed", "could not reach http://127.0.0.1:1/v1/oidc/token: "},
      {"endpoint mismatch", {"-y", "--url", refusing.endpoint(), kSite}, {{"VANTREEL_TOKEN", token}}, 2, "url_mismatch",
       "token claims endpoint " + svc.endpoint() + "\n         but --url pins " + refusing.endpoint()},
      {"malformed token", {"-y", kSite}, {{"VANTREEL_TOKEN", "not-a-token"}}, 2, "not_a_jwt", "not a JWT"},
      {"not a zip", {"-y", d.str() + "/bad.zip"}, {{"VANTREEL_TOKEN", token}}, 1, "deploy_failed", "release rel_"},
      {"escaping entry", {"-y", d.str() + "/escape.zip"}, {{"VANTREEL_TOKEN", token}}, 1, "deploy_failed", "release rel_"},
      {"token for an unknown site's app", {"-y", kSite}, {{"VANTREEL_TOKEN", svc.token("demo.local", "app_missing")}}, 1,
       "deploy_failed", "create release: no such app app_missing (HTTP 404)"},
      {"service down", {"-y", "--url", "http://127.0.0.1:1/v1/releases", kSite},
       {{"VANTREEL_TOKEN", svc.token("x")}}, 2, "url_mismatch", "token claims endpoint"},
      {"path missing", {"-y", d.str() + "/nope"}, {{"VANTREEL_TOKEN", token}}, 2, "path_error", "cannot read "},
      {"empty folder", {"-y", d.str() + "/x"}, {{"VANTREEL_TOKEN", token}}, 2, "path_error", "nothing to deploy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    auto r = deploy(args, c.env);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    const auto v = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(v.is_object()) << r.out;
    EXPECT_EQ(v["error"]["code"], c.errorCode);
    const std::string message = v["error"]["message"];
    EXPECT_EQ(message.substr(0, c.messageStart.size()), c.messageStart);
    testing::expectNoSecrets(r.out, r.err, {token, "a.b.c"});
  }
  auto bad = deploy({"-y", d.str() + "/escape.zip"}, {{"VANTREEL_TOKEN", token}});
  EXPECT_NE(bad.err.find("failed: entry name escapes the release: \"../evil\"\n"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace vt
