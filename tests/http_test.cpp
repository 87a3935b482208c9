// The libcurl client against real servers on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>

#include "deployer/http.h"
#include "support/run.h"
#include "support/server.h"

namespace vt {
namespace {

using testing::fakeEnv;
using testing::TestServer;

std::unique_ptr<http::Client> client(const testing::Env& env = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return testing::curlClient(env, timeout);
}

// "POST" as transport errors name it: "Post".
std::string methodWord(const std::string& method) {
  std::string w = method.substr(0, 1);
  for (char ch : method.substr(1)) w += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return w;
}

http::Request request(const std::string& method, const std::string& url,
                      std::optional<std::string_view> body = std::nullopt) {
  auto r = http::newRequest(method, url, body);
  EXPECT_TRUE(r);
  return *r;
}

TEST(Http, SendsExactlyWhatItIsGiven) {
  TestServer s;
  s.on().Put("/up", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  s.on().Get("/get", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  s.on().Delete("/del", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.start();
  auto c = client();
  const std::string body(3 << 20, 'z');
  auto put = request("PUT", s.url("/up"), body);
  ASSERT_TRUE(http::setHeader(put, "Content-Type", "application/zip"));
  auto r1 = c->send(put);
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->status, 201);
  auto r2 = c->send(request("GET", s.url("/get")));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "hello");
  auto r3 = c->send(request("DELETE", s.url("/del")));
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 204);

  const auto seen = s.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body.size(), body.size());
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(seen[0].has("Transfer-Encoding"));
  // A body over 1 MiB waits for the server's go-ahead, so that a server can
  // refuse it before it moves.
  EXPECT_EQ(seen[0].header("Expect"), "100-continue");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/zip");
  for (const auto& r : {seen[1], seen[2]}) {
    EXPECT_FALSE(r.has("Content-Type")) << r.method;
    EXPECT_FALSE(r.has("Authorization")) << r.method;
  }
  EXPECT_EQ(seen[2].method, "DELETE");
}

TEST(Http, HeaderValuesThatWouldSplitTheRequestAreRefused) {
  auto r = request("GET", "http://127.0.0.1:1/");
  for (const std::string& bad : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", std::string("a\0b", 3)}) {
    auto s = http::setHeader(r, "Authorization", "Bearer " + bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "invalid header field value for \"Authorization\"");
  }
  EXPECT_TRUE(r.headers.empty());
}

TEST(Http, ReadLimitKeepsOnlyWhatIsAsked) {
  TestServer s;
  s.on().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(8 << 20, 'x'), "text/plain");
  });
  s.start();
  auto req = request("GET", s.url("/big"));
  int statusSeen = 0;
  req.read = [&statusSeen](int status) {
    statusSeen = status;
    return http::ReadRule{4096, false};
  };
  auto r = client()->send(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(statusSeen, 500);
  EXPECT_EQ(r->body.size(), 4096u);
}

TEST(Http, TransportFailures) {
  TestServer s;
  s.on().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  s.on().Get("/loop", [&s](const httplib::Request&, httplib::Response& res) { res.set_redirect(s.url("/loop")); });
  s.on().Get("/ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  s.start();
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds limit;
    std::string prefix, has;  // the error starts with `prefix` and holds `has`
  } cases[] = {
      {"over the time limit", s.url("/slow"), std::chrono::milliseconds(300), "Get \"" + s.url("/slow") + "\": ", "imed out"},
      {"redirect loop", s.url("/loop"), std::chrono::seconds(60), "Get \"" + s.url("/loop") + "\": ",
       "stopped after 10 redirects"},
      {"redirect to ftp", s.url("/ftp"), std::chrono::seconds(60), "Get \"" + s.url("/ftp") + "\": ",
       "redirect to unsupported protocol scheme \"ftp\""},
      {"connection refused", "http://127.0.0.1:1/x", std::chrono::seconds(60), "Get \"http://127.0.0.1:1/x\": ", ""},
      {"no scheme", "/token?x=1", std::chrono::seconds(60), "Get \"/token?x=1\": unsupported protocol scheme \"\"", ""},
      {"ftp", "ftp://127.0.0.1/", std::chrono::seconds(60), "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client({}, c.limit)->send(request("GET", c.url));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
    EXPECT_NE(r.error().text().find(c.has), std::string::npos) << r.error().text();
  }
  const auto seen = s.seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.target == "/loop"; }), 11);
  auto unparsable = http::newRequest("GET", "http://a b/");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().text(), "parse \"http://a b/\": invalid character \" \" in host name");
}

TEST(Http, AuthorizationStaysWithTheFirstHost) {
  TestServer target;
  target.on().Get("/landing", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  target.start();
  TestServer origin;
  origin.on().Get("/away", [&target](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target.url("/landing", "localhost"));
  });
  origin.on().Get("/near", [&origin](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(origin.url("/same"));
  });
  origin.on().Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  origin.start();
  for (const char* path : {"/away", "/near"}) {
    auto req = request("GET", origin.url(path));
    ASSERT_TRUE(http::setHeader(req, "Authorization", "Bearer secret"));
    auto r = client()->send(req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "ok");
  }
  const auto landed = target.seen();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].has("Authorization"));
  const auto same = origin.seen();
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[2].target, "/same");
  EXPECT_EQ(same[2].header("Authorization"), "Bearer secret");
}

TEST(Http, TlsTrustsOnlyWhatItShould) {
  const auto& pki = testing::TestPKI::get();
  TestServer good(TestServer::Kind::https);
  good.on().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  good.start();
  auto trusted = client({{"SSL_CERT_FILE", pki.caFile}})->send(request("GET", good.url("/")));
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->body, "tls");
  auto viaLocalhost = client({{"SSL_CERT_FILE", pki.caFile}})->send(request("GET", good.url("/", "localhost")));
  ASSERT_TRUE(viaLocalhost) << viaLocalhost.error().text();

  EXPECT_FALSE(client()->send(request("GET", good.url("/"))));  // unknown CA

  for (auto kind : {TestServer::Kind::httpsWrongHost, TestServer::Kind::httpsExpired}) {
    TestServer bad(kind);
    bad.on().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("no", "text/plain"); });
    bad.start();
    auto r = client({{"SSL_CERT_FILE", pki.caFile}})->send(request("GET", bad.url("/")));
    EXPECT_FALSE(r) << "a bad certificate was accepted";
  }
}


// The CA file: the environment's first (SSL_CERT_FILE, then CURL_CA_BUNDLE),
// else the first distribution bundle present, in the documented order.
TEST(Http, CABundleDiscoveryOrder) {
  using Files = std::vector<std::string>;
  struct Case {
    const char* name;
    testing::Env env;
    Files present;
    http::CABundle want;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE first", {{"SSL_CERT_FILE", "/a.pem"}, {"CURL_CA_BUNDLE", "/b.pem"}},
       {"/etc/ssl/certs/ca-certificates.crt"}, {"/a.pem", "SSL_CERT_FILE"}},
      {"then CURL_CA_BUNDLE", {{"SSL_CERT_FILE", " "}, {"CURL_CA_BUNDLE", "/b.pem"}}, {}, {"/b.pem", "CURL_CA_BUNDLE"}},
      {"Debian, Ubuntu, Alpine", {}, {"/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt"},
       {"/etc/ssl/certs/ca-certificates.crt", ""}},
      {"Fedora, RHEL, Amazon Linux", {}, {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/pki/tls/certs/ca-bundle.crt"},
       {"/etc/pki/tls/certs/ca-bundle.crt", ""}},
      {"openSUSE", {}, {"/etc/ssl/cert.pem", "/etc/ssl/ca-bundle.pem"}, {"/etc/ssl/ca-bundle.pem", ""}},
      {"Alpine without ca-certificates", {}, {"/etc/ssl/cert.pem"}, {"/etc/ssl/cert.pem", ""}},
      {"none", {}, {"/etc/ssl/certs"}, {"", ""}},
  };
  for (const Case& c : cases) {
    const auto exists = [&](const std::string& f) { return std::find(c.present.begin(), c.present.end(), f) != c.present.end(); };
    const auto got = http::caBundleFrom(testing::fakeEnv(c.env), exists);
    EXPECT_EQ(got.file, c.want.file) << c.name;
    EXPECT_EQ(got.variable, c.want.variable) << c.name;
  }
}
// Every hop decides its own proxy: loopback never goes through one, other
// hosts do unless NO_PROXY names them.
TEST(Http, ProxyIsChosenForEveryHop) {
  const auto& pki = testing::TestPKI::get();
  TestServer s(TestServer::Kind::https);
  s.on().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("via", "text/plain"); });
  s.on().Get("/to-loopback", [&s](const httplib::Request&, httplib::Response& res) { res.set_redirect(s.url("/")); });
  s.on().Get("/to-proxied", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(s.url("/", "proxied.test"));
  });
  s.start();
  testing::ConnectProxy proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string port = std::to_string(s.port());
  struct Case {
    const char* name;
    testing::Env env;
    std::string url;
    bool ok;
    int tunnels;  // CONNECTs the proxy saw for this case
  } cases[] = {
      {"non-loopback host through the proxy", {{"HTTPS_PROXY", proxyURL}}, s.url("/", "proxied.test"), true, 1},
      {"lower-case variable", {{"https_proxy", proxyURL}}, s.url("/", "proxied.test"), true, 1},
      {"loopback address never proxied", {{"HTTPS_PROXY", proxyURL}}, s.url("/"), true, 0},
      {"localhost never proxied", {{"HTTPS_PROXY", proxyURL}}, s.url("/", "localhost"), true, 0},
      // Named in NO_PROXY: tried directly, where the name does not resolve.
      {"NO_PROXY host:port", {{"HTTPS_PROXY", proxyURL}, {"NO_PROXY", "proxied.test:" + port}}, s.url("/", "proxied.test"), false, 0},
      {"NO_PROXY other port", {{"HTTPS_PROXY", proxyURL}, {"NO_PROXY", "proxied.test:1"}}, s.url("/", "proxied.test"), true, 1},
      {"redirect to loopback leaves the proxy", {{"HTTPS_PROXY", proxyURL}}, s.url("/to-loopback", "proxied.test"), true, 1},
      {"redirect from loopback takes the proxy", {{"HTTPS_PROXY", proxyURL}}, s.url("/to-proxied"), true, 1},
      {"https proxy setting ignored for http", {{"HTTP_PROXY", ""}, {"HTTPS_PROXY", proxyURL}}, "http://proxied.test:1/", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Env env = c.env;
    env["SSL_CERT_FILE"] = pki.caFile;
    const int before = proxy.tunnels();
    auto r = client(env)->send(request("GET", c.url));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? r->body : r.error().text());
    if (r) {
      EXPECT_EQ(r->body, "via");
    }
    EXPECT_EQ(proxy.tunnels() - before, c.tunnels);
  }
}

TEST(Http, NoProxyEntries) {
  struct Case {
    const char* url;
    const char* noProxy;
    bool proxied;
  } cases[] = {
      {"https://deploy.example.com/", "", true},
      {"https://deploy.example.com/", "*", false},
      {"https://deploy.example.com/", "example.com", false},
      {"https://deploy.example.com/", ".example.com", false},
      {"https://example.com/", ".example.com", false},
      {"https://deploy.example.com/", "*.example.com", false},
      {"https://badexample.com/", "example.com", true},
      {"https://deploy.example.com/", "other.com, example.com", false},
      {"https://deploy.example.com/", "other.com example.com", false},
      {"https://deploy.example.com:8443/", "example.com:8443", false},
      {"https://deploy.example.com/", "example.com:8443", true},
      {"https://deploy.example.com/", "example.com:443", false},
      {"http://deploy.example.com/", "example.com:80", false},
      {"https://10.1.2.3/", "10.1.2.3", false},
      {"https://10.1.2.3/", "10.0.0.0/8", false},
      {"https://11.1.2.3/", "10.0.0.0/8", true},
      {"https://10.1.2.3:8443/", "10.1.2.3:8443", false},
      {"https://[2001:db8::1]/", "2001:db8::/32", false},
      {"https://[2001:db8::1]:8443/", "[2001:db8::1]:8443", false},
      {"https://[2001:db8::1]/", "[2001:db8::2]", true},
      {"https://1.2.3.4/", "2.3.4", true},
      {"https://127.0.0.1/", "", false},
      {"https://127.9.9.9/", "", false},
      {"https://[::1]:8443/", "", false},
      {"https://[::ffff:127.0.0.1]/", "", false},
      {"https://[::ffff:127.255.0.9]:8443/", "", false},
      {"https://[::ffff:128.0.0.1]/", "", true},
      {"https://localhost/", "", false},
      {"https://api.localhost/", "", false},
      {"https://DEPLOY.Example.COM/", "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " NO_PROXY=" + c.noProxy);
    const auto env = fakeEnv({{"HTTPS_PROXY", "http://proxy:3128"}, {"HTTP_PROXY", "http://proxy:3128"}, {"NO_PROXY", c.noProxy}});
    EXPECT_EQ(http::proxyFor(c.url, env), c.proxied ? "http://proxy:3128" : "");
  }
}

// Redirects: method and body by status, credentials and bodies only within
// the first host and its subdomains. One server answers to all three names.
TEST(Http, RedirectsKeepCredentialsAndBodiesAtHome) {
  TestServer s;
  for (int code : {301, 302, 303, 307, 308}) {
    for (const char* host : {"api.localhost", "127.0.0.1", "localhost"}) {
      const std::string path = "/" + std::to_string(code) + "/" + host;
      const std::string to = "http://" + std::string(host) + ":";
      // With the small HTML page real servers send along.
      auto handler = [&s, code, host](const httplib::Request&, httplib::Response& res) {
        res.status = code;
        res.set_header("Location", s.url("/landing", host));
        res.set_content(testing::redirectPage(code), "text/html");
      };
      s.on().Get(path, handler);
      s.on().Post(path, handler);
      s.on().Put(path, handler);
    }
  }
  auto land = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.body, "text/plain");
  };
  s.on().Get("/landing", land);
  s.on().Post("/landing", land);
  s.on().Put("/landing", land);
  s.start();

  struct Case {
    const char* name;
    std::string method, path;
    bool withBody;
    std::string reply;     // the landing's echo, or "" for a refused redirect
    bool authorization;    // the landing saw the Authorization header
  } cases[] = {
      {"GET to a subdomain keeps Authorization", "GET", "/302/api.localhost", false, "GET ", true},
      {"GET to the same host keeps it", "GET", "/301/localhost", false, "GET ", true},
      {"GET to another host drops it", "GET", "/302/127.0.0.1", false, "GET ", false},
      {"307 keeps method and body on a subdomain", "POST", "/307/api.localhost", true, "POST form=1", true},
      {"308 keeps PUT and body", "PUT", "/308/localhost", true, "PUT form=1", true},
      {"307 with a body to another host is refused", "POST", "/307/127.0.0.1", true, "", false},
      {"308 with a body to another host is refused", "PUT", "/308/127.0.0.1", true, "", false},
      {"303 turns PUT into GET without body", "PUT", "/303/api.localhost", true, "GET ", true},
      {"301 turns POST into GET", "POST", "/301/localhost", true, "GET ", true},
      {"302 POST to another host goes as a bodiless GET", "POST", "/302/127.0.0.1", true, "GET ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = s.seen().size();
    auto req = request(c.method, s.url(c.path, "localhost"), c.withBody ? std::optional<std::string_view>("form=1") : std::nullopt);
    ASSERT_TRUE(http::setHeader(req, "Authorization", "Bearer secret"));
    if (c.withBody) {
      ASSERT_TRUE(http::setHeader(req, "Content-Type", "application/x-www-form-urlencoded"));
    }
    auto r = client()->send(req);
    const auto seen = s.seen();
    if (c.reply.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("refusing to send the request body on a redirect to \"http://127.0.0.1:"),
                std::string::npos) << r.error().text();
      EXPECT_EQ(seen.size(), before + 1) << "the body went on to the other host";
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, c.reply);
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().has("Authorization"), c.authorization);
    if (c.reply.rfind("GET", 0) == 0) {
      EXPECT_FALSE(seen.back().has("Content-Type"));
    }
  }
}

// A redirect's body is read and thrown away, however it comes: with a
// length, chunked, far larger than any page, and the Location relative.
TEST(Http, RedirectBodiesAreReadAndThrownAway) {
  auto writeAll = [](int fd, std::string_view s) { (void)testing::sendAll(fd, s); };
  const std::string page = testing::redirectPage(307);
  struct Case {
    const char* name;
    std::string head, body;  // the redirect's head (without the blank line) and body
    std::string landed;      // the request line the landing saw
  } cases[] = {
      {"HTML page with a length", "HTTP/1.1 307 Temporary Redirect\r\nLocation: /landing\r\nContent-Type: text/html\r\n"
       "Content-Length: " + std::to_string(page.size()), page, "POST /landing"},
      {"chunked HTML page", "HTTP/1.1 308 Permanent Redirect\r\nLocation: ../v2/landing?q=1\r\nTransfer-Encoding: chunked",
       "10\r\n" + page.substr(0, 16) + "\r\n" + [&] { std::stringstream h; h << std::hex << page.size() - 16; return h.str(); }() +
           "\r\n" + page.substr(16) + "\r\n0\r\n\r\n", "POST /v2/landing?q=1"},
      {"16 MiB body", "HTTP/1.1 301 Moved Permanently\r\nLocation: /landing\r\nContent-Length: 16777216",
       std::string(16 << 20, 'x'), "GET /landing"},
      {"body, then the connection held open", "HTTP/1.1 302 Found\r\nLocation: /landing\r\nContent-Length: 5", "12345",
       "GET /landing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> lines;
    testing::RawServer server([&](int fd) {
      const std::string head = testing::readRequestHead(fd);
      const std::string line = head.substr(0, head.find(" HTTP/"));
      {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(line);
      }
      if (line.find("/v1/start") != std::string::npos) {
        writeAll(fd, c.head + "\r\n\r\n");
        writeAll(fd, c.body);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return;
      }
      const std::string body = "landed";
      writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    auto req = request("POST", server.url("/v1/start"), "form=1");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client({}, std::chrono::seconds(10))->send(req);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "landed");
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.landed);
  }
}

// An upload is bounded by lack of progress, not by its total time: one that
// takes several times the request limit goes through as long as it moves,
// one that stops moving fails after the stall limit. (The limits are
// lowered here: a second for a request, two without progress.)
TEST(Http, UploadsAreBoundedByProgressNotTotalTime) {
  const std::string body(16 << 20, 'z');
  auto slowReader = [&body](std::chrono::milliseconds pauseAfter1MiB) {
    return [&body, pauseAfter1MiB](int fd) {
      const int small = 64 << 10;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      const std::string head = testing::readRequestHead(fd);
      size_t left = body.size() - (head.size() - head.find("\r\n\r\n") - 4);
      std::vector<char> buf(128 << 10);
      bool paused = false;
      while (left > 0) {
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), left), 0);
        if (n <= 0) return;
        left -= static_cast<size_t>(n);
        if (!paused && body.size() - left > (1 << 20) && pauseAfter1MiB.count() > 0) {
          paused = true;
          std::this_thread::sleep_for(pauseAfter1MiB);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // about 6 MiB/s
      }
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)!::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
    };
  };
  http::Options o;
  o.timeout = std::chrono::seconds(1);
  o.stallLimit = std::chrono::seconds(2);
  o.getenv = fakeEnv({});
  const auto patient = http::newCurlClient(o);
  std::vector<std::pair<uint64_t, uint64_t>> reported;
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;
    bool boundedByProgress;
    std::string error;  // "" for success
  } cases[] = {
      {"slow and steady, far past the request limit", std::chrono::milliseconds(0), true, ""},
      {"the same as an ordinary request", std::chrono::milliseconds(0), false, "imed out"},
      {"stalls", std::chrono::milliseconds(3000), true, "no data moved for 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawServer server(slowReader(c.pause));
    auto req = request("PUT", server.url("/v1/uploads/r1"), body);
    req.boundedByProgress = c.boundedByProgress;
    reported.clear();
    req.onSent = [&reported](uint64_t sent, uint64_t total) { reported.emplace_back(sent, total); };
    const auto t0 = std::chrono::steady_clock::now();
    auto r = patient->send(req);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 200);
      // Well past the one-second request limit.
      EXPECT_GT(took, std::chrono::milliseconds(1500)) << "the upload was not slow: the test shows nothing";
      ASSERT_FALSE(reported.empty());
      EXPECT_EQ(reported.back(), std::make_pair(uint64_t{body.size()}, uint64_t{body.size()}));
      EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
      EXPECT_LT(took, std::chrono::seconds(5));
    }
  }
}

// Nothing that https protected goes on over plain http: not a body, not a
// credential. A bare GET may follow.
TEST(Http, NoBodyOrCredentialFromHttpsToHttp) {
  TestServer plain;
  plain.on().Get("/landing", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.on().Post("/landing", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.start();
  TestServer tls(TestServer::Kind::https);
  for (int code : {302, 307}) {
    auto down = [&plain, code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", plain.url("/landing", "localhost"));
      res.set_content(testing::redirectPage(code), "text/html");
    };
    tls.on().Get("/" + std::to_string(code), down);
    tls.on().Post("/" + std::to_string(code), down);
  }
  tls.start();
  const testing::Env trust = {{"SSL_CERT_FILE", testing::TestPKI::get().caFile}};
  struct Case {
    const char* name;
    std::string method, path;
    bool body, authorization, followed;
  } cases[] = {
      {"the exchange's form", "POST", "/307", true, false, false},
      {"an authorized GET", "GET", "/302", false, true, false},
      {"a POST turned into a GET keeps its Authorization", "POST", "/302", true, true, false},
      {"a bare GET", "GET", "/302", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = plain.seen().size();
    auto req = request(c.method, tls.url(c.path, "localhost"),
                       c.body ? std::optional<std::string_view>("subject_token=oidc.job.token") : std::nullopt);
    if (c.authorization) {
      ASSERT_TRUE(http::setHeader(req, "Authorization", "Bearer secret"));
    }
    auto r = client(trust)->send(req);
    if (c.followed) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, "plain");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), methodWord(c.method) + " \"" + tls.url(c.path, "localhost") +
                                    "\": refusing to follow a redirect from https to http: \"" +
                                    plain.url("/landing", "localhost") + "\"");
    EXPECT_EQ(plain.seen().size(), before) << "the request went on in the clear";
  }
}

// A reply that is one JSON value is read up to the value's last byte and
// no further, however the peer goes on.
TEST(Http, JSONRepliesEndWithTheirValue) {
  const std::string value = R"({"releaseId":"r1","nested":{"s":"a}\"]"},"list":[1,{}]})";
  const std::string head = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n\r\n";
  std::atomic<bool> done{false};
  auto hold = [&done] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  auto writeAll = [](int fd, std::string_view s) { return testing::sendAll(fd, s); };
  struct Case {
    const char* name;
    testing::RawServer::Behaviour serve;
    std::string want;
  } cases[] = {
      {"value, then the connection held open",
       [&](int fd) { testing::readRequestHead(fd); writeAll(fd, head + "  \n" + value); hold(); }, value},
      {"value, then 300 MiB of spaces",
       [&](int fd) {
         testing::readRequestHead(fd);
         writeAll(fd, head + value);
         const std::string pad(1 << 20, ' ');
         for (int i = 0; i < 300 && writeAll(fd, pad); ++i) {}
       },
       value},
      {"value, then garbage", [&](int fd) { testing::readRequestHead(fd); writeAll(fd, head + value + "}}]]\"garbage"); hold(); }, value},
      {"value in one-byte writes",
       [&](int fd) {
         testing::readRequestHead(fd);
         writeAll(fd, head);
         for (char c : value) writeAll(fd, std::string_view(&c, 1));
         hold();
       },
       value},
      {"a number ends at the next byte", [&](int fd) { testing::readRequestHead(fd); writeAll(fd, head + "-12.5e3 x"); hold(); }, "-12.5e3"},
      {"a value cut short by the end of the body",
       [&](int fd) { testing::readRequestHead(fd); writeAll(fd, head.substr(0, head.size() - 2) + "Content-Length: 9\r\n\r\n{\"a\":[1,2"); },
       "{\"a\":[1,2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    done = false;
    testing::RawServer server(c.serve);
    auto req = request("POST", server.url("/v1/releases"), "{}");
    req.read = [](int) { return http::ReadRule{http::kNoLimit, true}; };
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client({}, std::chrono::seconds(10))->send(req);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, c.want);
    done = true;
  }
}

TEST(Http, ErrorsShowNoCredentials) {
  auto upload = request("PUT", "http://uploader:pa55word@127.0.0.1:1/v1/uploads/r1?key=capability-123&x=", "zip");
  upload.secretQuery = true;
  auto r = client()->send(upload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Put \"http://uploader:***@127.0.0.1:1/v1/uploads/r1?key=***&x=\": ", 0), 0u)
      << r.error().text();
  // A proxy URL libcurl cannot use is quoted in its message: not the password.
  auto viaBadProxy = client({{"HTTPS_PROXY", "http://user:proxy-pa55@[::1"}})->send(request("GET", "https://example.invalid/"));
  ASSERT_FALSE(viaBadProxy);
  EXPECT_EQ(viaBadProxy.error().text().find("proxy-pa55"), std::string::npos) << viaBadProxy.error().text();
}

}  // namespace
}  // namespace vt
