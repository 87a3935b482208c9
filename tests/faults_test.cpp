// Faults from a real peer on loopback and a folder that changes while it is
// zipped: each ends in the documented error and exit code, never a crash,
// a hang, a leaked secret or a corrupt archive.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "build_info.h"
#include "deployer/zip.h"
#include "support/jwt.h"
#include "support/process.h"
#include "support/run.h"
#include "support/secrets.h"
#include "support/server.h"
#include "support/zipread.h"

namespace vt {
namespace {

using testing::jwt;
using testing::RawServer;
using testing::TestServer;

// The real platform, but with a one-second request limit and no real pause
// between status polls.
Platform impatient() {
  Platform p = realPlatform(Limits{std::chrono::seconds(1), std::chrono::seconds(1)});
  p.sleep = [](std::chrono::milliseconds) {};
  return p;
}

struct Outcome {
  int code;
  std::string errorCode, message;
};

Outcome deployJSON(const std::vector<std::string>& extra, const testing::Env& env) {
  testing::TempDir site;
  site.write("index.html", "<p>hi</p>");
  std::vector<std::string> args = {"--json", "--yes"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(site.str());
  const auto r = testing::runCliWith(args, env, "", impatient());
  testing::expectNoSecrets(r.out, r.err, {}, env);
  const auto v = nlohmann::json::parse(r.out, nullptr, false);
  if (!v.is_object() || !v.contains("error")) return {r.code, "", r.out};
  return {r.code, v["error"]["code"], v["error"]["message"]};
}

TEST(Faults, PeersThatMisbehave) {
  // Closes the connection halfway through a reply.
  RawServer cut([](int fd) {
    testing::readRequestHead(fd);
    const std::string partial = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"rel";
    (void)!::write(fd, partial.data(), partial.size());
  });
  // Accepts and never answers.
  std::atomic<bool> release{false};
  RawServer silent([&release](int fd) {
    testing::readRequestHead(fd);
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  // Answers with far more than any limit, streamed so the server holds little.
  TestServer flood;
  auto stream = [](size_t total) {
    return [total](size_t offset, size_t, httplib::DataSink& sink) {
      static const std::string chunk(1 << 16, '{');
      return sink.write(chunk.data(), std::min(chunk.size(), total - offset));
    };
  };
  flood.on().Post("/big/releases", [&stream](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content_provider(size_t{512} << 20, "application/json", stream(size_t{512} << 20));
  });
  flood.on().Post("/big/oidc/token", [&stream](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size_t{512} << 20, "application/json", stream(size_t{512} << 20));
  });
  // One JSON string of 160 MiB where the create-release record belongs.
  flood.on().Post("/huge/releases", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    constexpr size_t kTotal = size_t{160} << 20;
    res.set_content_provider(kTotal, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      static const std::string chunk(1 << 16, 'a');
      if (offset == 0) return sink.write("\"", 1);
      return sink.write(chunk.data(), std::min(chunk.size(), kTotal - offset));
    });
  });
  flood.on().Post("/loop/releases", [&flood](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(flood.url("/loop/releases"), 307);
  });
  flood.on().Post("/ftp/releases", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/releases", 307);
  });
  flood.on().Get("/gh", [&stream](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size_t{512} << 20, "application/json", stream(size_t{512} << 20));
  });
  flood.start();
  TestServer wrongHost(TestServer::Kind::httpsWrongHost), expired(TestServer::Kind::httpsExpired),
      unknownCA(TestServer::Kind::https);
  for (auto* s : {&wrongHost, &expired, &unknownCA}) s->start();

  const auto& pki = testing::TestPKI::get();
  auto stored = [](const std::string& endpoint) {
    return testing::Env{{"VANTREEL_TOKEN", jwt(R"({"url":")" + endpoint + R"("})")}};
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    testing::Env env;
    int code;
    std::string errorCode, messageHas;
  } cases[] = {
      {"closed mid-reply", {}, stored(cut.url("/v1/releases")), 1, "deploy_failed", "Post \"" + cut.url("/v1/releases") + "\": "},
      {"never answers", {}, stored(silent.url("/v1/releases")), 1, "deploy_failed", "imed out"},
      {"error reply far past 4096 bytes", {}, stored(flood.url("/big/releases")), 1, "deploy_failed",
       "create release: HTTP 500"},
      {"one reply value of 160 MiB", {}, stored(flood.url("/huge/releases")), 1, "deploy_failed",
       "create release: bad response: the reply is larger than 8 MiB"},
      {"redirect loop", {}, stored(flood.url("/loop/releases")), 1, "deploy_failed", "redirects"},
      {"redirect to ftp", {}, stored(flood.url("/ftp/releases")), 1, "deploy_failed", "Post \""},
      {"exchange reply past 1 MiB", {}, {{"VANTREEL_OIDC_TOKEN", "o.i.dc-secret"}, {"VANTREEL_URL", flood.url("/big/releases")}},
       1, "exchange_failed", "the deploy endpoint returned no access token"},
      {"exchange never answers", {}, {{"VANTREEL_OIDC_TOKEN", "o.i.dc-secret"}, {"VANTREEL_URL", silent.url("/v1/releases")}},
       1, "exchange_failed", "could not reach " + silent.url("/v1/oidc/token") + ": "},
      {"GitHub token reply past 1 MiB", {},
       {{"ACTIONS_ID_TOKEN_REQUEST_URL", flood.url("/gh")}, {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "gh-credential-secret"},
        {"VANTREEL_URL", flood.url("/v1/releases")}},
       2, "ci_token_failed", "the Actions token service returned no token"},
      {"certificate for another host", {}, [&] { auto e = stored(wrongHost.url("/v1/releases")); e["SSL_CERT_FILE"] = pki.caFile; return e; }(),
       1, "deploy_failed", "Post \""},
      {"expired certificate", {}, [&] { auto e = stored(expired.url("/v1/releases")); e["SSL_CERT_FILE"] = pki.caFile; return e; }(),
       1, "deploy_failed", "Post \""},
      {"unknown CA", {}, stored(unknownCA.url("/v1/releases")), 1, "deploy_failed", "Post \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome o = deployJSON(c.args, c.env);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.errorCode, c.errorCode);
    EXPECT_NE(o.message.find(c.messageHas), std::string::npos) << o.message;
  }
  release = true;

  // 512 MiB offered to each reader: what the real program keeps stays within
  // the limits, measured in a process of its own.
  testing::TempDir site;
  site.write("index.html", "hi");
  const std::pair<const char*, testing::Env> measured[] = {
      {"errorReplyPeakKiB", stored(flood.url("/big/releases"))},
      {"hugeValuePeakKiB", stored(flood.url("/huge/releases"))},
      {"exchangeReplyPeakKiB",
       testing::Env{{"VANTREEL_OIDC_TOKEN", "o.i.dc-secret"}, {"VANTREEL_URL", flood.url("/big/releases")}}},
  };
  const long startup = testing::startupPeakKiB(testing::vtDeployBin());
  ASSERT_GT(startup, 0);
  for (const auto& [name, env] : measured) {
    SCOPED_TRACE(name);
    const auto r = testing::runMeasured(testing::vtDeployBin(), {"--yes", site.str()}, env);
    EXPECT_EQ(r.proc.code, 1) << r.proc.err;
    ASSERT_GT(r.peakKiB, 0);
    EXPECT_LT(r.peakKiB - startup, testing::kKeptKiB);
    RecordProperty(name, static_cast<int>(r.peakKiB - startup));
  }
}

// A deploy service over raw sockets that follows each JSON reply with more
// than the value: nothing, on a connection held open, or a flood of padding.
class TrailingService {
 public:
  enum class Tail { held, flood };
  explicit TrailingService(Tail tail) : tail_(tail), server_([this](int fd) { serve(fd); }) {}
  ~TrailingService() { done_ = true; }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  void serve(int fd) {
    const std::string head = testing::readRequestHead(fd);
    const std::string line = head.substr(0, head.find('\r'));
    size_t length = 0;
    if (const auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    for (char buf[65536]; length > 0;) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, length));
      if (n <= 0) return;
      length -= static_cast<size_t>(n);
    }
    std::string status = "200 OK", value;
    if (line.rfind("POST /v1/releases ", 0) == 0) {
      status = "201 Created";
      value = R"({"releaseId":"r1","uploadUrl":")" + url("/up") + R"(","url":"http://live/"})";
    } else if (line.rfind("PUT /up ", 0) == 0) {
      send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      return;
    } else if (line.rfind("GET /v1/releases/r1 ", 0) == 0) {
      value = R"({"status":"ready"})";
    } else if (line.rfind("POST /v1/publish ", 0) == 0) {
      value = R"({"url":"http://live/site/"})";
    }
    // No length and no close: the body runs on as long as the tail does.
    if (!send(fd, "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n\r\n" + value)) return;
    if (tail_ == Tail::flood) {
      const std::string pad(1 << 20, ' ');
      for (int i = 0; i < 300 && !done_ && send(fd, pad); ++i) {}
    }
    for (int i = 0; i < 200 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  static bool send(int fd, std::string_view s) { return testing::sendAll(fd, s); }

  Tail tail_;
  std::atomic<bool> done_{false};
  RawServer server_;
};

// Every reply ends with its JSON value: a service that holds the connection
// open afterwards, or pads it with 300 MiB, neither stalls the deploy nor
// grows its memory. Measured on the real binary in a process of its own.
TEST(Faults, RepliesEndWithTheirValue) {
  for (auto tail : {TrailingService::Tail::held, TrailingService::Tail::flood}) {
    SCOPED_TRACE(tail == TrailingService::Tail::held ? "held open" : "flooded");
    TrailingService svc(tail);
    testing::TempDir site;
    site.write("index.html", "<p>hi</p>");
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = testing::runMeasured(testing::vtDeployBin(), {"--yes", site.str()},
                                        {{"VANTREEL_TOKEN", jwt(R"({"url":")" + svc.url("/v1/releases") + R"("})")}});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(r.proc.code, 0) << r.proc.err;
    EXPECT_NE(r.proc.out.find("Release r1 is live at http://live/site/\n"), std::string::npos) << r.proc.out;
    ASSERT_GT(r.peakKiB, 0);
    EXPECT_LT(r.peakKiB - testing::startupPeakKiB(testing::vtDeployBin()), testing::kKeptKiB);
  }
}

// A .zip larger than the machine can hold (a sparse file twice its memory
// and swap) fails at once, before a byte of it is read, with a clear error
// and exit 1; memory is asked for honestly, never overcommitted and filled
// until the kernel kills the process.
TEST(Faults, AZipLargerThanMemoryFailsAtOnce) {
  testing::TempDir d;
  uint64_t total = 0;
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string name, unit;
    uint64_t kib = 0;
    while (meminfo >> name >> kib) {
      std::getline(meminfo, unit);
      if (name == "MemTotal:" || name == "SwapTotal:") total += kib << 10;
    }
  }
  ASSERT_GT(total, 0u);
  const uint64_t size = 2 * total;
  d.write("huge.zip", "");
  std::filesystem::resize_file(d.path() / "huge.zip", size);
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.1f GiB", static_cast<double>(size) / double(1 << 30));
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = testing::runMeasured(testing::vtDeployBin(), {"--yes", (d.path() / "huge.zip").string()},
                                      {{"VANTREEL_TOKEN", jwt(R"({"url":"http://127.0.0.1:9/v1/releases"})")}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(r.proc.code, 1);
  EXPECT_EQ(r.proc.err.substr(r.proc.err.find("error:")),
            std::string("error: cannot hold the ") + shown + " archive in memory\n");
  EXPECT_LT(r.peakKiB - testing::startupPeakKiB(testing::vtDeployBin()), testing::kKeptKiB);
  std::cout << "[ figures  ] a " << shown << " sparse .zip: " << r.proc.err.substr(r.proc.err.find("error:"))
            << "  (exit " << r.proc.code << ", peak " << r.peakKiB / 1024 << " MiB)\n";
}

// A folder whose archive does not fit in memory fails as a .zip that does
// not fit does: the deploy failed for want of memory, exit 1, whatever
// step met it. (A process limited to 150 MB of address space, a folder of
// 160 MiB that does not compress.)
TEST(Faults, AFolderLargerThanMemoryFailsLikeAZip) {
#ifdef VT_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than any limit this test could set";
#endif
  testing::TempDir d;
  d.write("site/index.html", "<p>large</p>");
  d.write("site/noise.bin", testing::randomBytes(size_t{160} << 20, 11));
  const std::string site = d.str() + "/site";
  const auto r = testing::runProcess("/bin/sh", {"-c", "ulimit -v 150000; exec \"$0\" \"$@\"", testing::vtDeployBin(), "--yes", "--json", site},
                                     {{"VANTREEL_TOKEN", jwt(R"({"url":"http://127.0.0.1:9/v1/releases"})")}});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "{\"error\":{\"code\":\"deploy_failed\",\"message\":\"zip " + site + ": out of memory\"}}\n");
}

// A token exchange redirected to another host is not sent there: the OIDC
// token stays home and nothing is authenticated.
TEST(Faults, ExchangeRedirectedAwayIsRefused) {
  TestServer foreign;
  foreign.on().Post("/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"minted.by.foreign"})", "application/json");
  });
  foreign.start();
  TestServer home;
  home.on().Post("/v1/oidc/token", [&foreign](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(foreign.url("/token", "localhost"), 307);
  });
  home.start();
  testing::TempDir site;
  site.write("index.html", "hi");
  const auto r = testing::runCliWith({"--yes", site.str()},
                                     {{"VANTREEL_OIDC_TOKEN", "oidc.job.token"}, {"VANTREEL_URL", home.url("/v1/releases")}},
                                     "", impatient());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(foreign.seen().empty());
  EXPECT_EQ(r.out.find("Authenticated"), std::string::npos);
  EXPECT_NE(r.err.find("error: could not reach " + home.url("/v1/oidc/token") + ": Post \"" + home.url("/v1/oidc/token") +
                       "\": refusing to send the request body on a redirect to \"" + foreign.url("/token", "localhost") +
                       "\", outside 127.0.0.1\n"),
            std::string::npos)
      << r.err;
}

// What a hostile service says reaches a terminal as visible text, never as
// control sequences; JSON output keeps it exact. No secret of the run is
// printed, whichever way the service echoes it.
TEST(Faults, ServiceTextIsShownNotObeyedAndSecretsAreMasked) {
  testing::ScriptedService svc;
  const std::string endpoint = svc.server.url("/v1/releases");
  const std::string token = jwt(R"({"url":")" + endpoint + R"("})");
  const std::string evil = "\x1b]0;pwned\x07\x1b[2J\r\xc2\x9b" "31m\x7f";
  const std::string shown = "\\x1b]0;pwned\\a\\x1b[2J\\r\\u009b31m\\x7f";
  auto body = [](nlohmann::json j) { return j.dump(); };
  const std::string created =
      body({{"releaseId", "r1"}, {"uploadUrl", svc.server.url("/up?key=k")}, {"url", svc.server.url("/live/")}});
  struct Case {
    const char* name;
    std::map<std::string, std::vector<testing::Reply>> script;
    testing::Env env;
    int code;
    std::string textHas;  // in the text run's output
    std::string jsonHas;  // in the JSON run's standard output
  } cases[] = {
      {"error message with control sequences",
       {{"POST /v1/releases", {{403, body({{"message", evil}})}}}},
       {{"VANTREEL_TOKEN", token}}, 1, "error: create release: " + shown + " (HTTP 403)\n",
       body({{"message", "create release: " + evil + " (HTTP 403)"}}).substr(1)},
      {"failure reason with control sequences",
       {{"POST /v1/releases", {{201, created}}}, {"PUT /up", {{200, ""}}},
        {"GET /v1/releases/r1", {{200, body({{"status", "failed"}, {"failureReason", evil}})}}}},
       {{"VANTREEL_TOKEN", token}}, 1, "error: release r1 failed: " + shown + "\n", "release r1 failed: "},
      {"live URL and release id with control sequences",
       {{"POST /v1/releases", {{201, body({{"releaseId", "r\xc2\x9b" "1m"}, {"uploadUrl", svc.server.url("/up")}})}}},
        {"PUT /up", {{200, ""}}},
        {"GET /v1/releases/r\xc2\x9b" "1m", {{200, body({{"status", "ready"}})}}},
        {"POST /v1/publish", {{200, body({{"url", "https://x/" + evil}})}}}},
       {{"VANTREEL_TOKEN", token}}, 0, "Release r\\u009b1m is live at https://x/" + shown + "\n",
       "\"releaseId\":\"r\xc2\x9b" "1m\""},
      {"message echoing the deploy token",
       {{"POST /v1/releases", {{401, body({{"message", "token " + token + " is not valid"}})}}}},
       {{"VANTREEL_TOKEN", token}}, 1, "create release: token *** is not valid", "token *** is not valid"},
      {"refused exchange echoing the OIDC token",
       {{"POST /v1/oidc/token", {{400, body({{"error", "invalid_grant"}, {"error_description", "oidc.job.token-42 rejected"}})}}}},
       {{"VANTREEL_OIDC_TOKEN", "oidc.job.token-42"}, {"VANTREEL_URL", endpoint}}, 2, "(invalid_grant: *** rejected)",
       "(invalid_grant: *** rejected)"},
      {"short endpoint password, hidden by where it stands",
       {{"POST /v1/releases", {{500, body({{"message", "no"}})}}}},
       {{"VANTREEL_URL", "http://deployer:Zq9@127.0.0.1:" + std::to_string(svc.server.port()) + "/v1/releases"},
        {"VANTREEL_TOKEN", jwt(R"({"url":"http://deployer:Zq9@127.0.0.1:)" + std::to_string(svc.server.port()) +
                              R"(/v1/releases"})")}},
       1, "Deploying to http://deployer:***@127.0.0.1:", "create release: no (HTTP 500)"},
      {"endpoint password",
       {{"POST /v1/releases", {{500, body({{"message", "no"}})}}}},
       {{"VANTREEL_TOKEN", jwt(R"({"url":"http://deployer:pw-s3cret@127.0.0.1:)" + std::to_string(svc.server.port()) +
                              R"(/v1/releases"})")}},
       1, "Deploying to http://deployer:***@127.0.0.1:", "create release: no (HTTP 500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, replies] : c.script) svc.script(key, replies);
    testing::TempDir site;
    site.write("index.html", "hi");
    const auto text = testing::runCliWith({"--yes", site.str()}, c.env, "", impatient());
    const auto json = testing::runCliWith({"--json", "--yes", site.str()}, c.env, "", impatient());
    EXPECT_EQ(text.code, c.code);
    EXPECT_EQ(json.code, c.code);
    const std::string printed = text.out + text.err;
    EXPECT_NE(printed.find(c.textHas), std::string::npos) << printed;
    EXPECT_EQ(printed.find_first_of(std::string("\x1b\x07\r\x7f", 4)), std::string::npos) << printed;
    EXPECT_EQ(printed.find("\xc2\x9b"), std::string::npos);
    EXPECT_NE(json.out.find(c.jsonHas), std::string::npos) << json.out;
    EXPECT_TRUE(nlohmann::json::parse(json.out, nullptr, false).is_object()) << json.out;
    for (const auto* run : {&text, &json})
      testing::expectNoSecrets(run->out, run->err, {token, "oidc.job.token-42", "pw-s3cret", ":Zq9@"}, c.env);
  }
  for (const auto& req : svc.server.seen()) EXPECT_EQ(req.header("User-Agent"), std::string("vt-deploy/") + kVersion);
}

// Files removed, truncated, grown and replaced while the folder is zipped:
// every bundle is either a clear error or an archive whose every entry is
// consistent (sizes and CRC from the bytes actually read).
TEST(Faults, FolderChangingWhileZipped) {
  testing::TempDir d;
  for (int i = 0; i < 40; ++i) d.write("f" + std::to_string(i) + ".txt", std::string(20000 + i, 'a' + i % 26));
  std::atomic<bool> stop{false};
  std::thread mutator([&] {
    unsigned n = 0;
    while (!stop) {
      const auto p = d.path() / ("f" + std::to_string(n % 40) + ".txt");
      std::error_code ec;
      switch (n % 4) {
        case 0: std::filesystem::remove(p, ec); break;
        case 1: std::filesystem::resize_file(p, 0, ec); break;
        case 2: d.write(p.filename().string(), std::string(50000, 'z')); break;
        case 3: d.write(p.filename().string(), "short"); break;
      }
      ++n;
    }
  });
  int archives = 0, errors = 0;
  for (int i = 0; i < 150; ++i) {
    auto zip = zipDir(d.str(), fs::realFileSystem());
    if (!zip) {
      ++errors;
      EXPECT_FALSE(zip.error().text().empty());
      continue;
    }
    ++archives;
    EXPECT_NO_THROW(testing::readZip(zip->view())) << "iteration " << i;
  }
  stop = true;
  mutator.join();
  EXPECT_GT(archives, 0);
  RecordProperty("errors", errors);
}

}  // namespace
}  // namespace vt
