// vt-devservice as a real process, attacked and used as a local host.
#include <gtest/gtest.h>

#include <regex>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"
#include "deployer/token.h"
#include "deployer/zip.h"
#include "devservice/archive.h"
#include "devservice/datadir.h"
#include "devservice/releasefiles.h"
#include "devservice/sqlite.h"
#include "devservice/statichost.h"
#include "support/process.h"
#include "support/rawzip.h"
#include "support/run.h"
#include "support/server.h"
#include "support/standin.h"

namespace vt {
namespace {

using testing::archiveOf;
using testing::Env;
using testing::file;
using testing::Member;
using testing::Raw;
using testing::TempDir;

std::vector<std::string> argsWithData(const TempDir& d, std::vector<std::string> args) {
  args.insert(args.end(), {"--data", d.str()});
  return args;
}

TEST(DevService, BadOptionsAndABusyPort) {
  testing::DevService running;
  TempDir d;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--port", "abc"}, 2, "vt-devservice: --port takes a number from 0 to 65535, not \"abc\"\n"},
      {{"--port", "70000"}, 2, "vt-devservice: --port takes a number from 0 to 65535, not \"70000\"\n"},
      {{"--port", "-1"}, 2, "--port takes a number"},
      {{"--max-uploads", "0"}, 2, "--max-uploads takes a number from 1 to 999"},
      {{"--public-url", "ftp://x"}, 2, "--public-url takes an http or https URL"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"token", "--site", "s", "--endpoint", "http://x/v1/releases", "--lifetime", "soon"}, 2,
       "--lifetime takes a duration"},
      {{"--access-log", "/nonexistent/access.log"}, 1,
       "vt-devservice: cannot open the access log /nonexistent/access.log: no such file or directory\n"},
      {{"--port", std::to_string(running.port())}, 1,
       "vt-devservice: cannot listen on 127.0.0.1:" + std::to_string(running.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const auto r = testing::runProcess(VT_DEVSERVICE_BIN, argsWithData(d, c.args), {}, "", std::chrono::seconds(10));
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The running one still answers.
  httplib::Client probe("127.0.0.1", running.port());
  auto res = probe.Get("/v1/apps");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST(DevService, TokenLifetime) {
  testing::DevService svc;
  TempDir d;
  const auto plain = testing::runProcess(VT_DEVSERVICE_BIN, {"token", "--data", svc.dataDir().string(), "--site", "s"}, {});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.err, "vt-devservice token: valid for 15 minutes (--lifetime sets another)\n");
  const auto longer = testing::runProcess(
      VT_DEVSERVICE_BIN, {"token", "--data", svc.dataDir().string(), "--site", "s", "--lifetime", "12h"}, {});
  EXPECT_EQ(longer.code, 0);
  EXPECT_EQ(longer.err, "vt-devservice token: valid for 12 hours (--lifetime sets another)\n");
  const std::string token = longer.out.substr(0, longer.out.size() - 1);
  const auto payload = text::base64urlDecode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  ASSERT_TRUE(payload);
  const auto claims = nlohmann::json::parse(*payload);
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(claims["exp"].get<long long>() - now), 12 * 3600, 60);
}

// Deploys `site` with the real binary and gives the release id and live URL.
std::pair<std::string, std::string> deploy(const testing::DevService& svc, const std::string& site,
                                           const std::string& folder) {
  const auto r = testing::runProcess(testing::vtDeployBin(), {"--json", "--yes", folder}, {{"VANTREEL_TOKEN", svc.token(site)}});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_object() || !j.contains("url")) return {"", ""};
  return {j["releaseId"], j["url"]};
}

TEST(DevService, ServesSitesAsAStaticHost) {
  testing::DevService svc;
  TempDir site;
  site.write("index.html", "<p>home</p>");
  site.write("docs/index.html", "<p>docs</p>");
  const std::vector<std::pair<std::string, std::string>> typed = {
      {"a.html", "text/html; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"}, {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"}, {"a.js.map", "application/json"}, {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"}, {"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.gif", "image/gif"},
      {"a.webp", "image/webp"}, {"a.avif", "image/avif"}, {"favicon.ico", "image/vnd.microsoft.icon"},
      {"a.woff", "font/woff"}, {"a.woff2", "font/woff2"}, {"a.ttf", "font/ttf"}, {"a.otf", "font/otf"},
      {"a.txt", "text/plain; charset=utf-8"}, {"a.xml", "application/xml"}, {"a.pdf", "application/pdf"},
      {"a.wasm", "application/wasm"}, {"a.mp4", "video/mp4"}, {"a.webm", "video/webm"},
      {"a.unknown", "application/octet-stream"}, {"noext", "application/octet-stream"},
  };
  for (const auto& [name, type] : typed) site.write("t/" + name, name);
  // Larger than any JSON request: the upload streams past that limit, and
  // the file streams back out.
  std::string video(3u << 20, '\0');
  uint32_t x = 7;
  for (char& ch : video) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  site.write("media/clip.webm", video);
  const auto [releaseId, live] = deploy(svc, "docs.local", site.str());
  ASSERT_EQ(live, svc.siteURL("docs.local"));

  httplib::Client c("127.0.0.1", svc.port());
  auto clip = c.Get("/s/docs.local/media/clip.webm");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->body, video);
  EXPECT_EQ(clip->get_header_value("Content-Type"), "video/webm");
  for (const auto& [name, type] : typed) {
    auto res = c.Get("/s/docs.local/t/" + name);
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 200) << name;
    EXPECT_EQ(res->get_header_value("Content-Type"), type) << name;
    EXPECT_EQ(res->body, name);
  }
  struct Case {
    std::string path;
    int status;
    std::string location, bodyHas, type;
  } cases[] = {
      {"/s/docs.local/docs?x=1&y=2", 301, "/s/docs.local/docs/?x=1&y=2", "", ""},
      {"/s/docs.local/docs", 301, "/s/docs.local/docs/", "", ""},
      {"/s/docs.local/docs/", 200, "", "<p>docs</p>", "text/html; charset=utf-8"},
      {"/s/docs.local", 301, "/s/docs.local/", "", ""},
      {"/s/docs.local/", 200, "", "<p>home</p>", "text/html; charset=utf-8"},
      {"/s/docs.local/missing.html", 404, "", "404 Not Found", "text/html; charset=utf-8"},
      {"/s/other.local/", 404, "", "404 Not Found", "text/html; charset=utf-8"},
      {"/s/docs.local/index.html%00.css", 400, "", "bad path", ""},
      {"/s/docs.local/%00", 400, "", "bad path", ""},
      {"/r/" + releaseId + "/docs/", 200, "", "<p>docs</p>", "text/html; charset=utf-8"},
      {"/r/" + releaseId + "/t/a.svg", 200, "", "a.svg", "image/svg+xml"},
      {"/r/rel_nothing/", 404, "", "404 Not Found", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto res = c.Get(k.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    if (!k.location.empty()) {
      EXPECT_EQ(res->get_header_value("Location"), k.location);
    }
    EXPECT_NE(res->body.find(k.bodyHas), std::string::npos) << res->body;
    if (!k.type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), k.type);
    }
  }
}

// A path the release does not hold, answered as static hosts answer it:
// the site's own 404.html with 404; else, for a page a browser asks for,
// the site's index.html, so that a single-page application's routes work
// (off with --no-spa-fallback); missing assets are 404 either way.
TEST(DevService, MissingPathsAsStaticHostsAnswerThem) {
  testing::DevService svc;
  testing::DevServiceOptions strict;
  strict.extraArgs = {"--no-spa-fallback"};
  testing::DevService noFallback(strict);
  const std::map<std::string, std::string> app = {{"index.html", "<p>app shell</p>"},
                                                   {"assets/app.js", "route()"},
                                                   {"docs/index.html", "<p>docs</p>"}};
  auto withPage = app;
  withPage["404.html"] = "<p>our own not found</p>";
  for (const auto* s : {&svc, &noFallback}) {
    testing::Releases releases(s->port(), s->token("spa.local"));
    ASSERT_EQ(releases.publish(releases.upload(app)), 200);
    testing::Releases pages(s->port(), s->token("pages.local"));
    ASSERT_EQ(pages.publish(pages.upload(withPage)), 200);
  }
  const std::string html = "text/html,application/xhtml+xml,*/*;q=0.8";
  const struct {
    const char* name;
    const testing::DevService* svc;
    std::string method, path, accept;
    int status;
    std::string body;
  } cases[] = {
      {"a deep link", &svc, "GET", "/s/spa.local/dashboard/settings", html, 200, "<p>app shell</p>"},
      {"a deep link with its slash", &svc, "GET", "/s/spa.local/dashboard/", html, 200, "<p>app shell</p>"},
      {"a deep link, HEAD", &svc, "HEAD", "/s/spa.local/dashboard", html, 200, ""},
      {"not asked for as a page", &svc, "GET", "/s/spa.local/dashboard", "application/json", 404, "404 Not Found"},
      {"a missing script", &svc, "GET", "/s/spa.local/assets/missing.js", html, 404, "404 Not Found"},
      {"a missing image", &svc, "GET", "/s/spa.local/logo.png", html, 404, "404 Not Found"},
      {"a folder without its slash", &svc, "GET", "/s/spa.local/docs", html, 301, ""},
      {"a file it has", &svc, "GET", "/s/spa.local/assets/app.js", html, 200, "route()"},
      {"a release's own URL", &svc, "GET", "", html, 200, "<p>app shell</p>"},
      {"the site's 404.html", &svc, "GET", "/s/pages.local/nothing/here", html, 404, "<p>our own not found</p>"},
      {"the site's 404.html for an asset", &svc, "GET", "/s/pages.local/x.png", "", 404, "<p>our own not found</p>"},
      {"the site's 404.html, conditional", &svc, "GET", "/s/pages.local/gone", "", 404, "<p>our own not found</p>"},
      {"without the fallback", &noFallback, "GET", "/s/spa.local/dashboard/settings", html, 404, "404 Not Found"},
      {"without the fallback, 404.html still", &noFallback, "GET", "/s/pages.local/nothing", html, 404,
       "<p>our own not found</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client("127.0.0.1", c.svc->port());
    httplib::Headers headers;
    if (!c.accept.empty()) headers.emplace("Accept", c.accept);
    if (std::string(c.name).find("conditional") != std::string::npos) headers.emplace("If-None-Match", "*");
    std::string path = c.path;
    if (path.empty()) {  // the release of spa.local, at its own URL
      auto listed = client.Get("/s/spa.local/assets/app.js");
      ASSERT_TRUE(listed);
      const std::string etag = listed->get_header_value("ETag");
      path = "/r/" + etag.substr(etag.find("rel_"), etag.size() - 1 - etag.find("rel_")) + "/a/b";
    }
    auto res = c.method == "HEAD" ? client.Head(path, headers) : client.Get(path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(c.body), std::string::npos) << res->body;
    if (c.status == 200 && c.method == "GET" && c.body.starts_with("<p>")) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

// Each site at an origin of its own, named by the Host: its paths from
// "/", so a build that loads "/assets/app.js" by absolute path works, as on
// the real service; at "<site>.localhost" (which browsers and curl send to
// loopback) and by its own name; a release at "<release>.r.localhost".
// The API, /s/ and /r/ answer as before, whatever the Host.
TEST(DevService, SitesAtOriginsOfTheirOwn) {
  testing::DevService svc;
  const std::string token = svc.token("spa.local");
  testing::Releases releases(svc.port(), token);
  const std::string root = releases.upload({{"index.html", "<script src=/assets/app.js></script>"},
                                            {"assets/app.js", "route()"},
                                            {"docs/index.html", "<p>docs</p>"}});
  ASSERT_EQ(releases.publish(root), 200);
  auto created = releases.client().Post("/v1/apps", releases.auth(), R"({"pathPrefix":"/pr-1"})", "application/json");
  ASSERT_TRUE(created && created->status == 201);
  const std::string appId = nlohmann::json::parse(created->body)["appId"];
  ASSERT_EQ(releases.publish(releases.upload({{"index.html", "<p>preview</p>"}}, appId), appId), 200);
  const std::string port = std::to_string(svc.port());
  const struct {
    std::string host, path;
    int status;
    std::string has;
  } cases[] = {
      {"spa.local.localhost:" + port, "/", 200, "<script src=/assets/app.js>"},
      {"spa.local.localhost:" + port, "/assets/app.js", 200, "route()"},
      {"SPA.Local.LOCALHOST:" + port, "/assets/app.js", 200, "route()"},
      {"spa.local.localhost", "/docs", 301, "Location: /docs/\r\n"},
      {"spa.local.localhost", "/pr-1/", 200, "<p>preview</p>"},
      {"spa.local:" + port, "/assets/app.js", 200, "route()"},
      {root + ".r.localhost:" + port, "/assets/app.js", 200, "route()"},
      {"nobody.localhost:" + port, "/nothing.html", 404, "404 Not Found"},
      {"127.0.0.1:" + port, "/s/spa.local/assets/app.js", 200, "route()"},
      {"localhost:" + port, "/r/" + root + "/assets/app.js", 200, "route()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    const std::string raw =
        testing::rawExchange(svc.port(), "GET " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << raw.substr(0, 300);
    EXPECT_NE(raw.find(c.has), std::string::npos) << raw.substr(0, 300);
  }
  // The API at a site's name: a front that passes its Host on reaches it.
  const std::string apps = testing::rawExchange(
      svc.port(), "GET /v1/apps HTTP/1.1\r\nHost: spa.local.localhost\r\nAuthorization: Bearer " + token +
                      "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(apps.substr(0, 12), "HTTP/1.1 200") << apps;
  // curl sends *.localhost to loopback by itself, as browsers do.
  auto [rc, body] = testing::shell("curl -s -m 5 http://spa.local.localhost:" + port + "/assets/app.js");
  EXPECT_EQ(body, "route()") << rc;
}

// What changed what is served is on the service's log, one line each with
// its time: a publish, a rollback, the same release published again, a
// failed check with its reason, an app deleted. Each request answered is a
// line of the access log in the common log format, whatever bytes its
// request line holds.
TEST(DevService, LogsWhatChangedAndEachRequest) {
  TempDir logs;
  const std::string serviceLog = logs.str() + "/service.log", accessLog = logs.str() + "/access.log";
  testing::DevServiceOptions o;
  o.prelude = "exec 2>>" + serviceLog;
  o.extraArgs = {"--access-log", accessLog};
  testing::DevService svc(o);
  testing::Releases releases(svc.port(), svc.token("demo.local"));
  const std::string first = releases.upload({{"index.html", "first"}});
  const std::string second = releases.upload({{"index.html", "second"}});
  for (const std::string& id : {first, second, first, first}) ASSERT_EQ(releases.publish(id), 200);
  const auto bad = releases.create();
  ASSERT_TRUE(releases.client().Put(bad.uploadPath, testing::archiveOf({file("a", "1"), file("a", "2")}),
                                    "application/zip"));
  auto created = releases.client().Post("/v1/apps", releases.auth(), R"({"pathPrefix":"/pr-1"})", "application/json");
  ASSERT_TRUE(created && created->status == 201);
  const std::string appId = nlohmann::json::parse(created->body)["appId"];
  const std::string preview = releases.upload({{"index.html", "preview"}}, appId);
  ASSERT_EQ(releases.publish(preview, appId), 200);
  ASSERT_EQ(releases.client().Delete("/v1/apps/" + appId, releases.auth())->status, 204);

  const std::string root = "demo.local/ (app ", live = "), live at " + svc.siteURL("demo.local");
  const std::vector<std::string> want = {
      "published " + first + " to " + root,
      "published " + second + " to " + root,
      "rolled back to " + first + " (from " + second + ") on " + root,
      "published " + first + " again to " + root,
      "release " + bad.id + " failed its check: ",
      "published " + preview + " to demo.local/pr-1 (app " + appId + "), live at " + svc.siteURL("demo.local", "/pr-1/"),
      "deleted app " + appId + " (demo.local/pr-1) and its 1 release, " + preview + " among them, which was live",
  };
  std::vector<std::string> lines;
  std::istringstream in(testing::readFile(serviceLog));
  for (std::string line; std::getline(in, line);)
    if (line.find(" listening on ") == std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), want.size()) << testing::readFile(serviceLog);
  const std::regex stamped(R"(vt-devservice: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (.*))");
  for (size_t i = 0; i < want.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, stamped)) << lines[i];
    EXPECT_EQ(m[1].str().rfind(want[i], 0), 0u) << lines[i];
  }
  EXPECT_NE(lines[0].find(live), std::string::npos) << lines[0];
  EXPECT_NE(lines[4].find("twice"), std::string::npos) << lines[4];

  // Requests as sent, a hostile one included; HEAD and a 304 send no body.
  const std::string etag = testing::rawExchange(svc.port(), "GET /s/demo.local/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto tagAt = etag.find("ETag: ");
  ASSERT_NE(tagAt, std::string::npos) << etag;
  const std::string tag = etag.substr(tagAt + 6, etag.find("\r\n", tagAt) - tagAt - 6);
  testing::rawExchange(svc.port(), "HEAD /s/demo.local/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  testing::rawExchange(svc.port(), "GET /s/demo.local/ HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag +
                                       "\r\nConnection: close\r\n\r\n");
  testing::rawExchange(svc.port(), "GET /s/demo.local/\"\x1b[2J\x7f\xc3 HTTP/1.0\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string access = testing::readFile(accessLog);
  const std::regex common(R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "([^"\\]|\\.)*" \d{3} (\d+|-))");
  std::istringstream accessLines(access);
  std::vector<std::string> requests;
  for (std::string line; std::getline(accessLines, line);) {
    EXPECT_TRUE(std::regex_match(line, common)) << line;
    requests.push_back(line.substr(line.find('"')));
  }
  ASSERT_GE(requests.size(), 4u) << access;
  const std::vector<std::string> last(requests.end() - 4, requests.end());
  EXPECT_EQ(last[0], "\"GET /s/demo.local/ HTTP/1.1\" 200 5");
  EXPECT_EQ(last[1], "\"HEAD /s/demo.local/ HTTP/1.1\" 200 -");
  EXPECT_EQ(last[2], "\"GET /s/demo.local/ HTTP/1.1\" 304 -");
  EXPECT_EQ(last[3].rfind("\"GET /s/demo.local/\\\"\\x1b[2J\\x7f\\xc3 HTTP/1.0\" 404 ", 0), 0u) << last[3];
  EXPECT_EQ(access.find('\x1b'), std::string::npos);
  EXPECT_NE(access.find("\"POST /v1/publish HTTP/1.1\" 200 "), std::string::npos);
  // An upload URL's key is its credential: never logged.
  EXPECT_NE(access.find("\"PUT /v1/uploads/" + first + "?key=- HTTP/1.1\" 200 "), std::string::npos) << access;
  for (size_t at = access.find("key="); at != std::string::npos; at = access.find("key=", at + 1))
    EXPECT_EQ(access.substr(at, 6), "key=- ") << access.substr(at, 40);

  // "-": standard output, after what the service says there at start.
  TempDir out;
  testing::DevServiceOptions toStdout;
  toStdout.prelude = "exec >>" + out.str() + "/out";
  toStdout.extraArgs = {"--access-log", "-"};
  testing::DevService logsToStdout(toStdout);
  testing::rawExchange(logsToStdout.port(), "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(testing::readFile(out.path() / "out").find("\"GET /nothing HTTP/1.1\" 404 "), std::string::npos)
      << testing::readFile(out.path() / "out");
}

// The service's own page at "/": its sites and apps, what each has live
// and where, and each app's last releases with their status and reason,
// as HTML (every text escaped) or as JSON for a client that asks; nothing
// secret on it.
TEST(DevService, AnOverviewAtItsRoot) {
  testing::DevService svc;
  httplib::Client c("127.0.0.1", svc.port());
  auto empty = c.Get("/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_NE(empty->body.find("Nothing is published yet"), std::string::npos) << empty->body;

  const std::string token = svc.token("demo.local");
  testing::Releases releases(svc.port(), token);
  const std::string live = releases.upload({{"index.html", "<p>home</p>"}});
  ASSERT_EQ(releases.publish(live), 200);
  // A failure whose reason holds markup: an entry named twice.
  const std::string twice = testing::archiveOf({testing::file("<b>x", "1"), testing::file("<b>x", "2")});
  const auto markup = releases.create();
  ASSERT_TRUE(releases.client().Put(markup.uploadPath, twice, "application/zip"));
  ASSERT_EQ(releases.status(markup.id)["status"], "failed");

  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const std::string& has : {std::string("<h2>demo.local</h2>"), live, markup.id, std::string("&lt;b&gt;x"),
                                 "Live: <a href=\"" + svc.siteURL("demo.local") + "\">"})
    EXPECT_NE(page->body.find(has), std::string::npos) << has << "\n" << page->body;
  EXPECT_EQ(page->body.find("<b>x"), std::string::npos) << "markup from an archive went out unescaped";

  auto listed = c.Get("/", {{"Accept", "application/json"}});
  ASSERT_TRUE(listed);
  const auto j = nlohmann::json::parse(listed->body);
  ASSERT_EQ(j["sites"].size(), 1u);
  const auto& app = j["sites"][0]["apps"][0];
  EXPECT_EQ(j["sites"][0]["site"], "demo.local");
  EXPECT_EQ(app["live"], live);
  EXPECT_EQ(app["url"], svc.siteURL("demo.local"));
  EXPECT_EQ(app["releases"][0]["releaseId"], markup.id);
  EXPECT_EQ(app["releases"][0]["status"], "failed");
  EXPECT_NE(app["releases"][0]["failureReason"].get<std::string>().find("<b>x"), std::string::npos);
  // No upload key, no token.
  for (const std::string& body : {page->body, listed->body}) {
    EXPECT_EQ(body.find("key="), std::string::npos);
    EXPECT_EQ(body.find(token), std::string::npos);
  }
}

TEST(DevService, KeepsTheLiveReleaseAndFiveRecentOnes) {
  testing::DevService svc;
  TempDir site;
  std::string last;
  for (int i = 0; i < 8; ++i) {
    site.write("index.html", "<p>version " + std::to_string(i) + "</p>");
    last = deploy(svc, "keep.local", site.str()).first;
  }
  // Removal runs off the requests' path: given a moment to settle.
  size_t kept = 0;
  for (int i = 0; i < 100; ++i) {
    kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(svc.dataDir() / "releases")) kept += e.is_directory();
    if (kept == 6u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(kept, 6u);
  EXPECT_TRUE(std::filesystem::exists(svc.dataDir() / "releases" / last));
  httplib::Client c("127.0.0.1", svc.port());
  auto res = c.Get("/s/keep.local/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "<p>version 7</p>");
}

// Clients that trickle header lines, or hold an upload half-sent, cannot
// keep the service from answering everyone else.
TEST(DevService, SlowClientsAndUploadsAreBounded) {
  testing::DevServiceOptions options;
  options.extraArgs = {"--max-uploads", "1"};
  testing::DevService svc(options);
  std::atomic<bool> stop{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 16; ++i) {
    slow.emplace_back([&, i] {
      const int fd = testing::connectFrom("127.0.0.1", svc.port());
      ASSERT_GE(fd, 0);
      const std::string head = "GET /s/x/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow-" + std::to_string(i) + ": ";
      for (size_t k = 0; !stop && k < 200; ++k) {
        if (::send(fd, k < head.size() ? &head[k] : "a", 1, MSG_NOSIGNAL) != 1) break;
        for (int w = 0; w < 10 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  httplib::Client c("127.0.0.1", svc.port());
  c.set_read_timeout(5, 0);
  auto res = c.Get("/v1/apps");
  ASSERT_TRUE(res) << "a normal request went unanswered while slow clients hung on";
  EXPECT_EQ(res->status, 401);

  // One upload held half-sent takes the only upload slot: the next is 503.
  const std::string token = svc.token("up.local");
  httplib::Client api("127.0.0.1", svc.port());
  api.set_bearer_token_auth(token);
  std::string uploads[2];
  for (auto& u : uploads) {
    auto created = api.Post("/v1/releases", "", "application/json");
    ASSERT_TRUE(created);
    u = nlohmann::json::parse(created->body)["uploadUrl"];
    u = u.substr(u.find("/v1/"));
  }
  const int held = testing::connectFrom("127.0.0.1", svc.port());
  const std::string put = "PUT " + uploads[0] + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nPK";
  ASSERT_EQ(::send(held, put.data(), put.size(), MSG_NOSIGNAL), static_cast<ssize_t>(put.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto busy = c.Put(uploads[1], "PK", "application/zip");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
  ::close(held);
  stop = true;
  for (auto& t : slow) t.join();
}

// Sends `request` on a fresh connection and gives what comes back until
// the service closes it or `wait` passes.
std::string exchangeRaw(int port, const std::string& request, std::chrono::milliseconds wait = std::chrono::milliseconds(800)) {
  const int fd = testing::connectFrom("127.0.0.1", port);
  if (fd < 0) return "";
  testing::sendAll(fd, request);
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

std::string gzipOf(size_t zeros) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  const std::string chunk(1 << 20, '\0');
  char buf[1 << 16];
  for (size_t left = zeros; left > 0 || zs.avail_in > 0;) {
    if (zs.avail_in == 0) {
      const size_t n = std::min(left, chunk.size());
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
      zs.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&zs);
  return out;
}

// What a hostile client sends costs the service little and is refused
// before it is trusted: compressed bodies are never inflated, headers are
// bounded in size and count, and escaped NULs never shorten a path.
TEST(DevService, HostileRequestsAreRefusedBeforeTheyCost) {
  testing::DevService svc;
  const std::string bomb = gzipOf(size_t{1} << 30);  // 1 GiB of zeros in about 1 MiB
  std::string manyHeaders;
  for (int i = 0; i < 150; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  // A body of no declared length, in 64 KiB chunks: refused once past
  // 1 MiB, and answered when it ends if it ends soon after.
  const auto chunkedPost = [&svc](size_t chunks) {
    std::string r = "POST /v1/releases HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + svc.token("hostile.local") +
                    "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < chunks; ++i) r += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    return r + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"gzip body without a token",
       "POST /v1/releases HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Type: application/json\r\n"
       "Content-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
       "HTTP/1.1 415 "},
      {"gzip upload", "PUT /v1/uploads/rel_x?key=k HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 415 "},
      {"too many header lines", "GET /v1/apps HTTP/1.1\r\nHost: x\r\n" + manyHeaders + "\r\n", "HTTP/1.1 431 "},
      {"15 KiB of headers (a large cookie) are read", "GET /v1/apps HTTP/1.1\r\nHost: x\r\nCookie: a=" +
       std::string(15 << 10, 'c') + "\r\n\r\n", "HTTP/1.1 401 "},
      {"17 KiB of headers", "GET /v1/apps HTTP/1.1\r\nHost: x\r\nCookie: a=" + std::string(17 << 10, 'c') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"headers past the connection's memory",
       "GET /v1/apps HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(300 << 10, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"a body declared past 1 MiB", "POST /v1/apps HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"a chunked body past 1 MiB", chunkedPost(24), "HTTP/1.1 413 "},
      {"an escaped NUL in a served path", "GET /s/x/index.html%00.css HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
  };
  const long before = svc.peakKiB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = exchangeRaw(svc.port(), c.request);
    EXPECT_EQ(reply.substr(0, c.statusLine.size()), c.statusLine) << reply.substr(0, 200);
  }
  // 200 MiB of header lines: answered or cut long before, never kept.
  const int fd = testing::connectFrom("127.0.0.1", svc.port());
  ASSERT_GE(fd, 0);
  const std::string line = "X-Flood: " + std::string(1000, 'a') + "\r\n";
  std::string flood = "GET /v1/apps HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 1000; ++i) flood += line;
  size_t sent = 0;
  for (int i = 0; i < 200; ++i) {
    const ssize_t n = ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
  EXPECT_LT(sent, size_t{200} << 20) << "the service read every header line";
  // A chunked body that goes on long past its refusal is cut, not read to
  // its end.
  const int body = testing::connectFrom("127.0.0.1", svc.port());
  ASSERT_GE(body, 0);
  const std::string endless = chunkedPost(1024);  // 64 MiB
  size_t taken = 0;
  while (taken < endless.size()) {
    const ssize_t n = ::send(body, endless.data() + taken, endless.size() - taken, MSG_NOSIGNAL);
    if (n <= 0) break;
    taken += static_cast<size_t>(n);
  }
  ::close(body);
  EXPECT_LT(taken, size_t{32} << 20) << "the service read a refused body to its end";
  EXPECT_LT(svc.peakKiB() - before, 32 * 1024);
  RecordProperty("peakKiBAfterHostileRequests", static_cast<int>(svc.peakKiB()));
}

// A hundred clients trickling a header line a second (and coming back when
// cut off) neither starve a normal request nor hold a connection past the
// header deadline.
TEST(DevService, TricklingClientsStarveNoOne) {
  testing::DevService svc;
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::vector<std::thread> trickle;
  for (int i = 0; i < 100; ++i) {
    trickle.emplace_back([&, i] {
      while (!stop) {
        const int fd = testing::connectFrom("127.0.0.1", svc.port());
        if (fd < 0) continue;
        std::string line = "GET /s/x/ HTTP/1.1\r\n";
        for (int k = 0; !stop; ++k) {
          if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) break;
          line = "X-Slow-" + std::to_string(i) + "-" + std::to_string(k) + ": a\r\n";
          for (int w = 0; w < 20 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!stop) ++cut;
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  httplib::Client c("127.0.0.1", svc.port());
  c.set_read_timeout(1, 0);
  c.set_connection_timeout(1, 0);
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = c.Get("/v1/apps");
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    ASSERT_TRUE(res) << "a normal request went unanswered while clients trickled";
    EXPECT_EQ(res->status, 401);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_LT(slowest, std::chrono::seconds(1));
  RecordProperty("slowestNormalRequestMs", static_cast<int>(slowest.count()));
  // The header deadline (5 s) has passed for the first tricklers by now.
  for (int i = 0; i < 40 && cut < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(cut.load(), 50) << "connections whose headers never ended were kept";
  stop = true;
  for (auto& t : trickle) t.join();
}

// A tiny upload that declares a 2 GiB entry costs the service no more than
// its own size: entries are streamed through a small buffer.
TEST(DevService, DeclaredSizesCostNothing) {
  testing::DevService svc;
  Member twoGiB = file("big.bin", "hi");
  twoGiB.size = 0x7FFFFFFF;
  TempDir d;
  d.write("tiny.zip", archiveOf({twoGiB}));
  const long before = svc.peakKiB();
  const auto r = testing::runProcess(testing::vtDeployBin(), {"--yes", (d.path() / "tiny.zip").string()},
                                     {{"VANTREEL_TOKEN", svc.token("tiny.local")}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("failed: not a valid ZIP archive: size mismatch in \"big.bin\""), std::string::npos) << r.err;
  EXPECT_LT(svc.peakKiB() - before, 32 * 1024);
  size_t left = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(svc.dataDir() / "releases")) left += !e.is_directory();
  EXPECT_EQ(left, 0u);
}

// An upload whose central directory holds two million records costs the
// service no more memory than any other: the directory is walked record by
// record, and refused at the first bad one or by its count.
TEST(DevService, HugeDirectoriesCostLittle) {
  testing::DevService svc;
  const long before = svc.peakKiB();
  Raw emptyNames;
  const uint64_t count = 2'000'000;
  for (uint64_t i = 0; i < count; ++i)
    emptyNames.u32(0x02014B50).u16(20).u16(20).u16(0).u16(8).u32(0).u32(0).u32(0).u32(0).u16(0).u16(0).u16(0).u16(0)
        .u16(0).u32(0).u32(0);
  const uint64_t dirSize = emptyNames.b.size();
  // zip64 end records: the count does not fit 16 bits.
  emptyNames.u32(0x06064B50).u64(44).u16(45).u16(45).u32(0).u32(0).u64(count).u64(count).u64(dirSize).u64(0);
  emptyNames.u32(0x07064B50).u32(0).u64(dirSize).u32(1);
  emptyNames.u32(0x06054B50).u16(0).u16(0).u16(0xFFFF).u16(0xFFFF).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u16(0);
  TempDir d;
  d.write("huge.zip", emptyNames.b);
  const auto r = testing::runProcess(testing::vtDeployBin(), {"--yes", (d.path() / "huge.zip").string()},
                                     {{"VANTREEL_TOKEN", svc.token("huge.local")}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("failed: the archive holds 2000000 entries; a release holds at most 1000000"), std::string::npos)
      << r.err;
  EXPECT_LT(svc.peakKiB() - before, 64 * 1024);
  RecordProperty("peakKiBGrowthForTwoMillionRecords", static_cast<int>(svc.peakKiB() - before));
}

// Deploys a site of a few files to a fresh service and gives its base URL.
struct HostedSite {
  testing::DevService svc;
  TempDir site;
  std::string base;  // the site's live URL, ending in "/"
  HostedSite() {
    site.write("index.html", "<p>home</p>");
    site.write("page.html", std::string(313, 'p'));
    site.write("six.txt", "abcdef");
    site.write("docs/index.html", "<p>docs</p>");
    site.write("media/noise.bin", noise());
    site.write("big.css", bigText());
    base = deploy(svc, "demo.local", site.str()).second;
  }
  // Content the archive stores as it is.
  static std::string noise() {
    std::string n(300000, '\0');
    uint32_t x = 7;
    for (char& ch : n) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    return n;
  }
  // Compressible content larger than inflated content is held in memory.
  static std::string bigText() {
    std::string t;
    while (t.size() < (6u << 20)) t += ".rule-" + std::to_string(t.size()) + " { margin: 0 auto; }\n";
    return t;
  }
};

// A reply read off the wire: its head (status line and headers) and body.
struct Wire {
  std::string head, body;
  explicit Wire(const std::string& raw) {
    const auto end = raw.find("\r\n\r\n");
    head = raw.substr(0, end + 2);
    body = end == std::string::npos ? "" : raw.substr(end + 4);
  }
  std::string header(const std::string& name) const {
    const auto at = text::toLower(head).find("\r\n" + text::toLower(name) + ": ");
    if (at == std::string::npos) return "";
    const auto from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// gzip's own reading of `bytes`, or "" when it refuses them.
std::string gunzip(const std::string& bytes) {
  TempDir d;
  d.write("body.gz", bytes);
  const auto [rc, out] = testing::shell("gzip -dc " + d.str() + "/body.gz 2>/dev/null");
  return rc == 0 ? out : "";
}

// A file the archive holds deflated goes to a client that takes gzip as
// the archive holds it, in a gzip member's header and trailer: its own
// ETag, Vary: Accept-Encoding, and bytes that gzip and curl decode to the
// file. Ranges, clients without gzip and stored files get the identity
// bytes as before.
TEST(DevService, DeflatedFilesGoOutAsGzip) {
  HostedSite h;
  const auto get = [&h](const std::string& path, const std::string& headers, const std::string& method = "GET") {
    return Wire(testing::rawExchange(
        h.svc.port(), method + " /s/demo.local/" + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n"));
  };
  const struct {
    std::string acceptEncoding;
    bool gzip;
  } accepts[] = {
      {"gzip", true},          {"gzip, deflate, br", true}, {"br;q=1.0, gzip;q=0.8", true}, {"X-GZIP", true},
      {"*", true},             {"gzip;q=0", false},         {"gzip; q=0.000, br", false},  {"identity", false},
      {"deflate, br", false},
  };
  const std::string page(313, 'p');
  for (const auto& [path, content] : {std::pair<std::string, std::string>{"page.html", page}, {"big.css", HostedSite::bigText()}}) {
    const Wire identity = get(path, "");
    ASSERT_EQ(identity.body, content) << path;
    EXPECT_EQ(identity.header("Vary"), "Accept-Encoding") << path;
    EXPECT_EQ(identity.header("Content-Encoding"), "") << path;
    for (const auto& a : accepts) {
      SCOPED_TRACE(path + " with Accept-Encoding: " + a.acceptEncoding);
      const Wire w = get(path, "Accept-Encoding: " + a.acceptEncoding + "\r\n");
      EXPECT_EQ(w.head.substr(0, 12), "HTTP/1.1 200");
      EXPECT_EQ(w.header("Vary"), "Accept-Encoding");
      EXPECT_EQ(w.header("Content-Encoding"), a.gzip ? "gzip" : "");
      EXPECT_EQ(w.header("Content-Length"), std::to_string(w.body.size()));
      EXPECT_EQ(w.header("Content-Type"), identity.header("Content-Type"));
      if (!a.gzip) {
        EXPECT_EQ(w.body, content);
        continue;
      }
      EXPECT_LT(w.body.size(), content.size() / 4);
      EXPECT_EQ(gunzip(w.body), content);
      EXPECT_NE(w.header("ETag"), identity.header("ETag"));
      EXPECT_EQ(w.header("ETag").substr(0, 10), identity.header("ETag").substr(0, 10));
    }
  }
  const Wire gz = get("page.html", "Accept-Encoding: gzip\r\n");
  const std::string gzTag = gz.header("ETag"), plainTag = get("page.html", "").header("ETag");
  // Validators name their own representation.
  EXPECT_EQ(get("page.html", "Accept-Encoding: gzip\r\nIf-None-Match: " + gzTag + "\r\n").head.substr(9, 3), "304");
  const Wire stale = get("page.html", "Accept-Encoding: gzip\r\nIf-None-Match: " + plainTag + "\r\n");
  EXPECT_EQ(stale.head.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(gunzip(stale.body), page);
  // HEAD says what GET would send.
  const Wire head = get("page.html", "Accept-Encoding: gzip\r\n", "HEAD");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(gz.body.size()));
  EXPECT_EQ(head.header("Content-Encoding"), "gzip");
  EXPECT_EQ(head.body, "");
  // A range is of the file's own bytes.
  const Wire part = get("page.html", "Accept-Encoding: gzip\r\nRange: bytes=10-19\r\n");
  EXPECT_EQ(part.head.substr(0, 12), "HTTP/1.1 206");
  EXPECT_EQ(part.header("Content-Encoding"), "");
  EXPECT_EQ(part.body, page.substr(10, 10));
  // Content the archive stores as it is (an image, compressed already) is
  // sent as it is, and does not vary.
  TempDir images;
  const std::string png = "\x89PNG\r\n\x1a\n" + HostedSite::noise();
  images.write("logo.png", png);
  deploy(h.svc, "images.local", images.str());
  const Wire stored = Wire(testing::rawExchange(h.svc.port(), "GET /s/images.local/logo.png HTTP/1.1\r\nHost: x\r\n"
                                                              "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(stored.header("Content-Encoding"), "");
  EXPECT_EQ(stored.header("Vary"), "");
  EXPECT_TRUE(stored.body == png);
  // curl asks for it compressed and decodes it, as a browser does.
  const auto [rc, decoded] = testing::shell("curl -s --compressed -m 10 " + h.svc.base() + "/s/demo.local/big.css");
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(decoded == HostedSite::bigText()) << decoded.size();
}

// Ranges and conditional requests as a static host answers them: a range
// is cut back to the file, one past its end is 416, many or odd ones get
// the whole file, and validators give 304. HEAD gives GET's headers.
TEST(DevService, RangesAndCachingAsAStaticHost) {
  HostedSite h;
  httplib::Client c("127.0.0.1", h.svc.port());
  auto plain = c.Get("/s/demo.local/page.html");
  ASSERT_TRUE(plain);
  const std::string etag = plain->get_header_value("ETag"), modified = plain->get_header_value("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(plain->get_header_value("Accept-Ranges"), "bytes");
  std::string manyRanges = "bytes=0-4999";
  for (int i = 0; i < 599; ++i) manyRanges += ",0-4999";
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string contentRange, body;
  } cases[] = {
      {"a range from past the end", "/s/demo.local/page.html", {{"Range", "bytes=400-"}}, 416, "bytes */313",
       "range not satisfiable\n"},
      {"a range past a 6-byte file", "/s/demo.local/six.txt", {{"Range", "bytes=0-1048575"}}, 206, "bytes 0-5/6", "abcdef"},
      {"a range starting past the end", "/s/demo.local/six.txt", {{"Range", "bytes=100-200"}}, 416, "bytes */6",
       "range not satisfiable\n"},
      {"an open range", "/s/demo.local/six.txt", {{"Range", "bytes=2-"}}, 206, "bytes 2-5/6", "cdef"},
      {"the last bytes", "/s/demo.local/six.txt", {{"Range", "bytes=-2"}}, 206, "bytes 4-5/6", "ef"},
      {"600 overlapping ranges get the file once", "/s/demo.local/page.html", {{"Range", manyRanges}}, 200, "",
       std::string(313, 'p')},
      {"another unit", "/s/demo.local/six.txt", {{"Range", "items=0-1"}}, 200, "", "abcdef"},
      {"If-Range that still matches", "/s/demo.local/page.html", {{"Range", "bytes=0-9"}, {"If-Range", etag}}, 206,
       "bytes 0-9/313", std::string(10, 'p')},
      {"If-Range for another version", "/s/demo.local/page.html", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}},
       200, "", std::string(313, 'p')},
      {"If-None-Match", "/s/demo.local/page.html", {{"If-None-Match", etag}}, 304, "", ""},
      {"If-None-Match, weak", "/s/demo.local/page.html", {{"If-None-Match", "\"x\", W/" + etag}}, 304, "", ""},
      {"If-None-Match for another version", "/s/demo.local/page.html", {{"If-None-Match", "\"old\""}}, 200, "",
       std::string(313, 'p')},
      {"If-Modified-Since", "/s/demo.local/page.html", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"If-Modified-Since long ago", "/s/demo.local/page.html",
       {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200, "", std::string(313, 'p')},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = c.Get(k.path, k.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), k.contentRange);
    EXPECT_EQ(res->body, k.body);
    if (k.status == 206) {
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(k.body.size()));
    }
  }
  // Connections stay open from one request to the next, as browsers expect.
  const std::string twice = exchangeRaw(h.svc.port(), "GET /s/demo.local/six.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                                                      "GET /s/demo.local/six.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(twice.find("HTTP/1.1 200 OK"), 0u) << twice;
  EXPECT_NE(twice.find("HTTP/1.1 200 OK", 10), std::string::npos) << twice;
  EXPECT_EQ(twice.find("Connection: close"), std::string::npos) << twice;
  auto head = c.Head("/s/demo.local/page.html");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  for (const char* name : {"Content-Length", "Content-Type", "ETag", "Last-Modified", "Accept-Ranges"})
    EXPECT_EQ(head->get_header_value(name), plain->get_header_value(name)) << name;

  // wget -c of a file it already has whole ends at once, as it does with
  // any static host, instead of asking again and again.
  if (testing::haveCommand("wget")) {
    TempDir dl;
    dl.write("page.html", std::string(313, 'p'));
    const auto t0 = std::chrono::steady_clock::now();
    const auto [rc, log] = testing::shell("cd '" + dl.str() + "' && timeout 10 wget -q -c -t 2 " + h.svc.base() + "/s/demo.local/page.html");
    EXPECT_EQ(rc, 0) << log;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(testing::readFile(dl.path() / "page.html"), std::string(313, 'p'));
  }
}

// A file comes out of a release in one of four ways: stored content out
// of the archive and compressed content out of the copy inflated when the
// release was checked, both with sendfile; and, in a release checked
// before every compressed file was copied inflated, small compressed
// content inflated once and shared, large content streamed. Each gives its
// exact bytes, whole or from a range, and HEAD gives its length without a
// body.
TEST(DevService, EveryKindOfFileServesItsExactBytes) {
  HostedSite h;
  // The same files as such an older release: its index places no file in
  // the inflated copy.
  const std::string older = deploy(h.svc, "older.local", h.site.str()).first;
  ASSERT_FALSE(older.empty());
  {
    auto index = dev::Database::open(dev::DataDir(h.svc.dataDir().string()).release(older) + "/" + dev::kReleaseIndex,
                                     dev::Database::Mode::readWrite, nullptr, "the index");
    ASSERT_TRUE(index) << index.error().text();
    ASSERT_TRUE(index->exec("UPDATE entries SET plain = -1"));
  }
  httplib::Client c("127.0.0.1", h.svc.port());
  const std::string noise = HostedSite::noise(), big = HostedSite::bigText(), page(313, 'p');
  struct Case {
    const char* name;
    std::string path, content;
  } cases[] = {
      {"stored", "/s/demo.local/media/noise.bin", noise},
      {"from the inflated copy, small", "/s/demo.local/page.html", page},
      {"from the inflated copy, large", "/s/demo.local/big.css", big},
      {"older release: inflated and shared", "/s/older.local/page.html", page},
      {"older release: streamed", "/s/older.local/big.css", big},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (int round = 0; round < 2; ++round) {  // the second from what was kept, where anything is
      auto whole = c.Get(k.path);
      ASSERT_TRUE(whole);
      EXPECT_EQ(whole->status, 200);
      EXPECT_TRUE(whole->body == k.content) << "the whole file differs (" << whole->body.size() << " bytes)";
    }
    const uint64_t first = k.content.size() / 3, last = k.content.size() - 11;
    auto part = c.Get(k.path, {{"Range", text::cat("bytes=", first, "-", last)}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_TRUE(part->body == k.content.substr(first, last - first + 1)) << "the range differs";
    auto head = c.Head(k.path);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(k.content.size()));
    EXPECT_EQ(head->body, "");
  }
}

// The send buffer the kernel gives the service's end of `client`'s
// connection to `port` ("tb" of ss's socket memory), or -1.
long serviceSendBuffer(int port, int client) {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&self), &len);
  const auto [rc, out] = testing::shell(text::cat("ss -tmnH state established '( sport = :", port,
                                                  " and dport = :", ntohs(self.sin_port), " )'"));
  std::smatch m;
  return rc == 0 && std::regex_search(out, m, std::regex(R"(\btb(\d+))")) ? std::stol(m[1]) : -1;
}

// An address of this machine's other than loopback, or "".
std::string otherLocalAddress() {
  const auto [rc, out] = testing::shell("hostname -I 2>/dev/null");
  std::smatch m;
  return rc == 0 && std::regex_search(out, m, std::regex(R"((\d+\.\d+\.\d+\.\d+))")) ? m[1].str() : "";
}

// A body sent with sendfile to a client on this machine goes through a
// send buffer of 512 KiB (256 KiB asked for, doubled by the kernel), not
// one grown to megabytes, and arrives whole; a client from another address
// keeps the buffer the kernel sizes itself.
TEST(DevService, SendfileRepliesToALocalClientUseABoundedSendBuffer) {
  if (!testing::haveCommand("ss")) GTEST_SKIP() << "ss (iproute2) is not installed";
  HostedSite h;
  const std::string big = HostedSite::bigText();
  struct Case {
    std::string from;
    bool bounded;
  };
  std::vector<Case> cases = {{"127.0.0.1", true}, {"127.0.0.7", true}};
  if (const std::string other = otherLocalAddress(); !other.empty()) cases.push_back({other, false});
  for (const Case& k : cases) {
    SCOPED_TRACE("from " + k.from);
    const int fd = testing::connectFrom(k.from.c_str(), h.svc.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::sendAll(fd, "GET /s/demo.local/big.css HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string raw;
    char buf[65536];
    for (size_t want = SIZE_MAX; raw.size() < want;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "the connection ended after " << raw.size() << " bytes";
      raw.append(buf, static_cast<size_t>(n));
      if (const auto end = raw.find("\r\n\r\n"); want == SIZE_MAX && end != std::string::npos)
        want = end + 4 + std::stoul(Wire(raw).header("Content-Length"));
    }
    const Wire reply(raw);
    EXPECT_EQ(reply.head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(reply.body == big) << "the body differs (" << reply.body.size() << " bytes)";
    const long tb = serviceSendBuffer(h.svc.port(), fd);
    ASSERT_GT(tb, 0) << "ss did not show the service's end";
    if (k.bounded)
      EXPECT_EQ(tb, 512 << 10);
    else
      EXPECT_NE(tb, 512 << 10) << "the buffer of a client from elsewhere was bounded";
    ::close(fd);
  }
}

// Every folder URL redirects to its slash, the query kept: site roots and
// app roots too, so that a page's relative links resolve inside it. Behind
// a public URL with a path, the Location keeps that path.
TEST(DevService, EveryFolderRedirectsToItsSlash) {
  TempDir site;
  site.write("index.html", "<link href=\"assets/site.css\">");
  site.write("assets/site.css", "body{}");
  testing::DevService svc;
  httplib::Client api("127.0.0.1", svc.port());
  const std::string siteToken = svc.token("www.example.com");
  auto app = api.Post("/v1/apps", {{"Authorization", "Bearer " + siteToken}}, R"({"pathPrefix":"/preview/pr-1"})",
                      "application/json");
  ASSERT_TRUE(app);
  ASSERT_EQ(app->status, 201) << app->body;
  for (const std::string& token : {siteToken, svc.token("www.example.com", nlohmann::json::parse(app->body)["appId"])}) {
    const auto r = testing::runProcess(testing::vtDeployBin(), {"--yes", site.str()}, {{"VANTREEL_TOKEN", token}});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  for (const std::string base : {"", "/base"}) {
    SCOPED_TRACE(base.empty() ? "no public URL" : "public URL with a path");
    // The same sites, now served behind a front that adds "/base".
    if (!base.empty()) svc.restartWith({"--public-url", "http://front.localhost:9" + base});
    httplib::Client c("127.0.0.1", svc.port());
    const std::pair<std::string, std::string> redirects[] = {
        {"/s/www.example.com", "/s/www.example.com/"},
        {"/s/www.example.com/preview/pr-1", "/s/www.example.com/preview/pr-1/"},
        {"/s/www.example.com/preview/pr-1?x=1&y=2", "/s/www.example.com/preview/pr-1/?x=1&y=2"},
        {"/s/www.example.com/assets", "/s/www.example.com/assets/"},
    };
    for (const auto& [from, to] : redirects) {
      auto res = c.Get(from);
      ASSERT_TRUE(res) << from;
      EXPECT_EQ(res->status, 301) << from;
      EXPECT_EQ(res->get_header_value("Location"), base + to) << from;
    }
    auto page = c.Get("/s/www.example.com/preview/pr-1/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The query goes on exactly as it was sent, escapes and all.
    const std::string raw = exchangeRaw(svc.port(), "GET /s/www.example.com/assets?y=%20&z=%2F HTTP/1.1\r\nHost: x\r\n"
                                                    "Connection: close\r\n\r\n");
    EXPECT_NE(raw.find("\r\nLocation: " + base + "/s/www.example.com/assets/?y=%20&z=%2F\r\n"), std::string::npos) << raw;
  }
}

// Names that mean something in a URL ("#", "?", "%", a space, non-ASCII)
// are percent-encoded in every URL the service makes: a folder's redirect
// and an app's live URL each lead back to that folder or app, never to a
// file or an app whose name is a part of it.
TEST(DevService, EveryURLItMakesLeadsBackToItsName) {
  const char* names[] = {"c#1", "q?x", "%41", "a b", "\xc3\xa9t\xc3\xa9", "sp+ce"};
  testing::DevService svc;
  testing::Releases releases(svc.port(), svc.token("names.local"));
  std::map<std::string, std::string> files = {{"index.html", "root"}, {"q", "the file q"}, {"A/index.html", "folder A"}};
  for (const char* n : names) files[std::string(n) + "/index.html"] = std::string("folder ") + n;
  ASSERT_EQ(releases.publish(releases.upload(files)), 200);
  auto c = releases.client();
  c.set_url_encode(false);
  for (const char* n : names) {
    SCOPED_TRACE(n);
    // A folder asked for without its slash. (The Location is read off the
    // wire: the test's client library decodes it.)
    const std::string moved = exchangeRaw(svc.port(), "GET /s/names.local/" + url::encodePath(n) +
                                                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(moved.rfind("HTTP/1.1 301", 0), 0u) << moved;
    const size_t at = moved.find("\r\nLocation: ") + 12;
    const std::string location = moved.substr(at, moved.find("\r\n", at) - at);
    auto folder = c.Get(location);
    ASSERT_TRUE(folder) << location;
    EXPECT_EQ(folder->body, std::string("folder ") + n) << location;
    // An app of that name, made, deployed to and fetched at its live URL.
    auto app = c.Post("/v1/apps", releases.auth(), nlohmann::json{{"pathPrefix", "/" + std::string(n)}}.dump(),
                      "application/json");
    ASSERT_TRUE(app && app->status == 201);
    const std::string appId = nlohmann::json::parse(app->body)["appId"];
    const std::string id = releases.upload({{"index.html", std::string("app ") + n}}, appId);
    auto published = c.Post("/v1/publish", releases.auth(), nlohmann::json{{"releaseId", id}, {"appId", appId}}.dump(),
                            "application/json");
    ASSERT_TRUE(published && published->status == 200);
    const std::string live = nlohmann::json::parse(published->body)["url"];
    // Asked for as a browser asks: at the site's origin, by its Host.
    const std::string origin = svc.siteURL("names.local", "");
    ASSERT_EQ(live.rfind(origin, 0), 0u) << live;
    const std::string path = live.substr(origin.size());
    auto served = c.Get(path, {{"Host", origin.substr(7)}});
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->body, std::string("app ") + n) << live;
    for (unsigned char ch : live) EXPECT_TRUE(ch > 0x20 && ch < 0x7F && ch != '#' && ch != '?') << live;
  }
}

// A token acts only within its scope: an app's token on its own app's
// releases, never another app's; deleting an app takes its content down.
TEST(DevService, TokensActOnlyWithinTheirScope) {
  testing::DevService svc;
  TempDir site;
  site.write("index.html", "<p>v</p>");
  const Env gitlab = {{"VANTREEL_OIDC_TOKEN", "ci.oidc.token"}, {"VANTREEL_URL", svc.endpoint()}};
  const auto preview = testing::runProcess(
      testing::vtDeployBin(), {"--json", "--yes", "--create-app", "--site-url", "https://s.example/preview/pr-1", site.str()}, gitlab);
  ASSERT_EQ(preview.code, 0) << preview.err;
  const std::string previewRelease = nlohmann::json::parse(preview.out)["releaseId"];
  const auto root = deploy(svc, "s.example", site.str());
  const std::string siteToken = svc.token("s.example");
  httplib::Client c("127.0.0.1", svc.port());
  auto apps = c.Get("/v1/apps", {{"Authorization", "Bearer " + siteToken}});
  ASSERT_TRUE(apps);
  std::string previewApp, rootApp;
  for (const auto& a : nlohmann::json::parse(apps->body))
    (a["pathPrefix"] == "/" ? rootApp : previewApp) = a["appId"];
  ASSERT_FALSE(previewApp.empty() || rootApp.empty()) << apps->body;
  const httplib::Headers appToken = {{"Authorization", "Bearer " + svc.token("s.example", previewApp)}};
  // The preview's token cannot roll back the live site, nor read its releases.
  auto rollback = c.Post("/v1/publish", appToken, R"({"releaseId":")" + root.first + "\"}", "application/json");
  ASSERT_TRUE(rollback);
  EXPECT_EQ(rollback->status, 404);
  auto peek = c.Get("/v1/releases/" + root.first, appToken);
  ASSERT_TRUE(peek);
  EXPECT_EQ(peek->status, 404);
  auto own = c.Get("/v1/releases/" + previewRelease, appToken);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  auto listed = c.Get("/v1/apps", appToken);
  ASSERT_TRUE(listed);
  EXPECT_EQ(nlohmann::json::parse(listed->body).size(), 1u);
  // Another site's token sees nothing of this site.
  auto other = c.Get("/v1/releases/" + previewRelease, {{"Authorization", "Bearer " + svc.token("other.example")}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  ASSERT_EQ(c.Get("/r/" + previewRelease + "/")->status, 200);
  ASSERT_EQ(testing::runProcess(testing::vtDeployBin(), {"--delete-app", "--site-url", "https://s.example/preview/pr-1"}, gitlab).code, 0);
  EXPECT_EQ(c.Get("/r/" + previewRelease + "/")->status, 404);
  EXPECT_EQ(c.Get("/s/s.example/preview/pr-1/")->status, 404);
  for (int i = 0; i < 50 && std::filesystem::exists(svc.dataDir() / "releases" / previewRelease); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(svc.dataDir() / "releases" / previewRelease));
}

// The signing secret is private: the service refuses a data folder others
// may write to, or a secret others may read, and says what to fix.
TEST(DevService, SigningSecretMustBePrivate) {
  TempDir d;
  const std::string data = d.str() + "/data";
  auto start = [&data] {
    return testing::runProcess(VT_DEVSERVICE_BIN, {"--port", "0", "--data", data, "--version"}, {}, "",
                               std::chrono::seconds(10));
  };
  auto token = [&data] {
    return testing::runProcess(VT_DEVSERVICE_BIN, {"token", "--data", data, "--site", "s", "--endpoint", "http://x/v1/releases"},
                               {}, "", std::chrono::seconds(10));
  };
  const auto made = token();
  ASSERT_EQ(made.code, 0) << made.err;
  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(start().code, 0);

  ::chmod(data.c_str(), 0777);
  auto loose = token();
  EXPECT_EQ(loose.code, 1);
  EXPECT_NE(loose.err.find("is writable by others (mode 0777), who could plant a signing secret; run chmod go-w " + data),
            std::string::npos) << loose.err;
  ::chmod(data.c_str(), 0700);
  ::chmod((data + "/secret").c_str(), 0644);
  auto readable = token();
  EXPECT_EQ(readable.code, 1);
  EXPECT_NE(readable.err.find("may be read or written by others (mode 0644); anyone who read it can mint tokens. "
                              "Run chmod 600 " + data + "/secret"),
            std::string::npos) << readable.err;
  ::chmod((data + "/secret").c_str(), 0600);
  EXPECT_EQ(token().code, 0);
}

// Published sites, apps and releases outlive a restart; a release cut off
// mid-extraction by a crash is failed at the next start and leaves nothing
// behind, and the next deploy works.
TEST(DevService, StateSurvivesRestartsAndCrashes) {
  testing::DevService svc;
  TempDir site;
  site.write("index.html", "<p>kept</p>");
  const auto first = deploy(svc, "keep.local", site.str());
  svc.stop(SIGTERM);
  svc.start();
  httplib::Client c("127.0.0.1", svc.port());
  auto page = c.Get("/s/keep.local/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>kept</p>");
  auto status = c.Get("/v1/releases/" + first.first, {{"Authorization", "Bearer " + svc.token("keep.local")}});
  ASSERT_TRUE(status);
  EXPECT_EQ(nlohmann::json::parse(status->body)["status"], "published");

  // A site large enough that its checking can be caught in the act.
  TempDir big;
  for (int i = 0; i < 30000; ++i) big.write("d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".html", "<p>x</p>");
  testing::Launch bigDeploy;
  bigDeploy.exe = testing::vtDeployBin();
  bigDeploy.args = {"--yes", big.str()};
  bigDeploy.env = testing::childEnvironment({{"VANTREEL_TOKEN", svc.token("keep.local")}});
  bigDeploy.out = testing::kNullDevice;
  bigDeploy.err = testing::kNullDevice;
  const pid_t deployer = testing::spawnProcess(bigDeploy);
  // The upload is received into uploads/<release>.zip; once the release
  // says it is being extracted, the service is killed, as a crash would.
  const std::string siteToken = svc.token("keep.local");
  httplib::Client poll("127.0.0.1", svc.port());
  bool caught = false;
  for (int i = 0; i < 5000 && !caught; ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(svc.dataDir() / "uploads", ec)) {
      auto st = poll.Get("/v1/releases/" + e.path().stem().string(), {{"Authorization", "Bearer " + siteToken}});
      caught = caught || (st && st->status == 200 && nlohmann::json::parse(st->body)["status"] == "extracting");
    }
    if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(caught) << "the release was never seen being extracted";
  svc.stop(SIGKILL);
  testing::reap(deployer);
  svc.start();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(svc.dataDir() / "uploads")) left.push_back(e.path().string());
  for (const auto& e : std::filesystem::directory_iterator(svc.dataDir() / "releases"))
    if (e.path().filename() != first.first) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
  httplib::Client again("127.0.0.1", svc.port());
  EXPECT_EQ(again.Get("/s/keep.local/")->body, "<p>kept</p>");
  site.write("index.html", "<p>next</p>");
  deploy(svc, "keep.local", site.str());
  EXPECT_EQ(again.Get("/s/keep.local/")->body, "<p>next</p>");
}

// Its data folder may have any name: one that holds what a URI or a query
// would read as more ("?", "#", "%41", spaces, non-ASCII) keeps its records,
// and serves its releases, where it is.
TEST(DevService, ADataFolderOfAnyName) {
  testing::DevServiceOptions o;
  o.dataName = "data ?x=1#frag %41 \xc3\xa9";
  testing::DevService svc(o);
  TempDir site;
  site.write("index.html", "<p>any name</p>");
  deploy(svc, "any.local", site.str());
  httplib::Client c("127.0.0.1", svc.port());
  auto page = c.Get("/s/any.local/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>any name</p>");
  EXPECT_TRUE(std::filesystem::is_directory(svc.dataDir() / "releases"));
}

// Behind a proxy or TLS front the service hands out the public origin, and
// what it hands out serves the release.
TEST(DevService, PublicURL) {
  int port = 0;
  ::close(testing::listenOnLoopback(1, port));  // a free port to name in the public URL
  const std::string publicBase = "http://deploy.localhost:" + std::to_string(port);
  testing::DevServiceOptions options;
  options.extraArgs = {"--port", std::to_string(port), "--public-url", publicBase + "/"};
  testing::DevService svc(options);
  TempDir site;
  site.write("index.html", "<p>public</p>");
  // Without --endpoint, a token names the endpoint the service announced.
  const auto minted = testing::runProcess(VT_DEVSERVICE_BIN, {"token", "--data", svc.dataDir().string(), "--site", "pub.local"}, {});
  const std::string token = minted.out.substr(0, minted.out.size() - 1);
  auto claims = decodeClaims(token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->url, publicBase + "/v1/releases");
  const auto r = testing::runProcess(testing::vtDeployBin(), {"--json", "--yes", site.str()}, {{"VANTREEL_TOKEN", token}});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["url"], publicBase + "/s/pub.local/");
  auto page = testing::curlClient()->send(*http::newRequest("GET", j["url"]));
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->body, "<p>public</p>");
}

}  // namespace
}  // namespace vt
