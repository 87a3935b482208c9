// The libcurl client against real servers on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "deployer/platform/http.h"
#include "support/run.h"
#include "support/server.h"

namespace vt {
namespace {

using testing::fakeEnv;
using testing::TestServer;

std::unique_ptr<http::Client> client(testing::Env env = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  http::Options o;
  o.getenv = fakeEnv(std::move(env));
  o.timeout = timeout;
  return http::newCurlClient(std::move(o));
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
  EXPECT_FALSE(seen[0].has("Expect"));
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
  req.readLimit = [&statusSeen](int status) {
    statusSeen = status;
    return size_t{4096};
  };
  auto r = client()->send(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(statusSeen, 500);
  EXPECT_EQ(r->body.size(), 4096u);
}

TEST(Http, TransportFailures) {
  TestServer slow;
  slow.on().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  slow.on().Get("/loop", [&slow](const httplib::Request&, httplib::Response& res) { res.set_redirect(slow.url("/loop")); });
  slow.on().Get("/ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  slow.start();
  auto c = client({}, std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  auto timedOut = c->send(request("GET", slow.url("/slow")));
  ASSERT_FALSE(timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_NE(timedOut.error().text().find("Get \"" + slow.url("/slow") + "\": "), std::string::npos);
  EXPECT_NE(timedOut.error().text().find("imed out"), std::string::npos) << timedOut.error().text();

  auto loop = client()->send(request("GET", slow.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().text().find("redirects"), std::string::npos) << loop.error().text();
  const auto loops = slow.seen();
  EXPECT_EQ(std::count_if(loops.begin(), loops.end(), [](const auto& r) { return r.target == "/loop"; }), 11);

  auto ftp = client()->send(request("GET", slow.url("/ftp")));
  ASSERT_FALSE(ftp);

  auto refused = client()->send(request("GET", "http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u);

  for (const auto& [target, scheme] : {std::pair{"/token?x=1", "\"\""}, std::pair{"ftp://127.0.0.1/", "\"ftp\""}}) {
    auto r = client()->send(request("GET", target));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("Get \"") + target + "\": unsupported protocol scheme " + scheme);
  }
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

TEST(Http, ProxyFromTheGivenEnvironment) {
  const auto& pki = testing::TestPKI::get();
  TestServer s(TestServer::Kind::https);
  s.on().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("via", "text/plain"); });
  s.start();
  testing::ConnectProxy proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto viaProxy = client({{"SSL_CERT_FILE", pki.caFile}, {"HTTPS_PROXY", proxyURL}})->send(request("GET", s.url("/")));
  ASSERT_TRUE(viaProxy) << viaProxy.error().text();
  EXPECT_EQ(viaProxy->body, "via");
  EXPECT_EQ(proxy.tunnels(), 1);
  EXPECT_EQ(proxy.lastTarget(), "127.0.0.1:" + std::to_string(s.port()));

  auto lower = client({{"SSL_CERT_FILE", pki.caFile}, {"https_proxy", proxyURL}})->send(request("GET", s.url("/")));
  ASSERT_TRUE(lower) << lower.error().text();
  EXPECT_EQ(proxy.tunnels(), 2);

  auto bypass = client({{"SSL_CERT_FILE", pki.caFile}, {"HTTPS_PROXY", proxyURL}, {"NO_PROXY", "127.0.0.1"}})
                    ->send(request("GET", s.url("/")));
  ASSERT_TRUE(bypass) << bypass.error().text();
  EXPECT_EQ(proxy.tunnels(), 2);

  // An https proxy setting does not apply to plain http.
  TestServer plain;
  plain.on().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  plain.start();
  auto direct = client({{"HTTPS_PROXY", proxyURL}})->send(request("GET", plain.url("/")));
  ASSERT_TRUE(direct);
  EXPECT_EQ(proxy.tunnels(), 2);
}

}  // namespace
}  // namespace vt
