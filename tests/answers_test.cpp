// The HTTP client hears every answer a peer sends, and no peer holds it
// past its limits. HTTP/2 fronts answer a request before they have read its
// body and then reset the stream (NO_ERROR, CANCEL); HTTP/1.1 fronts answer
// and close, or close without answering; some refuse streams; some trickle.
// Each is scripted here so that it happens every time: HTTP/2 frame by
// frame, HTTP/1.1 byte by byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "deployer/http.h"
#include "support/h2server.h"
#include "support/run.h"
#include "support/server.h"

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Plan = testing::H2Server::Plan;

const std::string kPage = "<html><head><title>moved</title></head><body><h1>Moved</h1></body></html>\n";

http::Request request(const std::string& method, const std::string& url, std::string_view body) {
  auto r = http::newRequest(method, url, body);
  EXPECT_TRUE(r);
  return *r;
}

using testing::sendAll;

// Reads and drops up to `n` body bytes, or until the peer stops sending.
uint64_t drain(int fd, uint64_t n) {
  std::vector<char> buf(64 << 10);
  uint64_t got = 0;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (got < n) {
    const ssize_t r = ::recv(fd, buf.data(), std::min<uint64_t>(buf.size(), n - got), 0);
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  return got;
}

// HTTP/2 fronts that answer and then reset the stream (NO_ERROR, as Apache,
// lighttpd and Caddy do; CANCEL, as HAProxy does): the answer is the
// answer, a redirect is followed. A stream refused on every try is a
// failure in our own words. (Requests with a body go over HTTP/1.1, below.)
TEST(Answers, HTTP2AnswersThenResets) {
  struct Case {
    const char* name;
    Plan start;         // the plan for /start
    int status;         // the reply the client gives, or 0 for an error
    std::string error;  // part of the error, when one
  } cases[] = {
      {"308 with a page, then NO_ERROR",
       Plan{Plan::Kind::answerEarly, 308, {{"location", "/landing"}, {"content-type", "text/html"}}, kPage, 0}, 200, ""},
      {"301 with a page, then CANCEL",
       Plan{Plan::Kind::answerEarly, 301, {{"location", "/landing"}, {"content-type", "text/html"}}, kPage, 8}, 200, ""},
      {"503 with a page, then CANCEL", Plan{Plan::Kind::answerEarly, 503, {}, "<h1>No server</h1>", 8}, 503, ""},
      {"every stream refused", Plan{Plan::Kind::refuse, 0, {}, "", 0}, 0,
       "the server refused the request on every try (HTTP/2 REFUSED_STREAM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::H2Server server([&c](const std::string&, const std::string& path) {
      return path == "/start" ? c.start : Plan{Plan::Kind::answerAfterBody, 200, {}, "landed"};
    });
    auto client = testing::curlClient({{"SSL_CERT_FILE", testing::TestPKI::get().caFile}}, std::chrono::seconds(20));
    auto r = client->send(*http::newRequest("GET", server.url("/start")));
    if (c.status != 0) {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_EQ(r ? r->status : 0, c.status);
      EXPECT_EQ(r && c.status == 200 ? r->body : "landed", "landed");
    } else {
      EXPECT_FALSE(r);
      const std::string why = r ? "" : r.error().text();
      EXPECT_NE(why.find(c.error), std::string::npos) << why;
      EXPECT_EQ(why.find("Connection died"), std::string::npos) << why;
    }
  }
}

// HTTP/1.1 fronts. A large body goes with "Expect: 100-continue", so a
// front can refuse it before it moves; a front that closes mid-body with
// no answer is named as such, with how far the body got.
TEST(Answers, HTTP1EarlyAnswersAndCloses) {
  const std::string big(16u << 20, 'z');
  std::mutex mu;
  std::string head;
  uint64_t bodyBytes = 0;
  auto seenHead = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return head;
  };
  struct Case {
    const char* name;
    testing::RawServer::Behaviour front;
    int status;
    std::string error;
  } cases[] = {
      {"413 instead of 100 Continue",
       [&](int fd) {
         std::lock_guard<std::mutex> lock(mu);
         head = testing::readRequestHead(fd);
         sendAll(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/html\r\nContent-Length: 18\r\n"
                      "Connection: close\r\n\r\n<h1>Too large</h1>");
         ::shutdown(fd, SHUT_WR);
         bodyBytes = drain(fd, big.size());
       },
       413, ""},
      {"closes after 1 MiB of the body, no answer",
       [&](int fd) {
         const int small = 64 << 10;
         ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
         std::lock_guard<std::mutex> lock(mu);
         head = testing::readRequestHead(fd);  // no 100 Continue: the client sends anyway
         bodyBytes = drain(fd, 1u << 20);
         ::shutdown(fd, SHUT_RDWR);
       },
       0, "the server closed the connection during the request (after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawServer server(c.front);
    auto r = testing::curlClient({}, std::chrono::seconds(20))->send(request("PUT", server.url("/up"), big));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_NE(head.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << head;
    if (c.status != 0) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(bodyBytes, 0u) << "the body went out although the front had refused it";
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
      EXPECT_NE(r.error().text().find(" of 16777216 bytes)"), std::string::npos) << r.error().text();
    }
  }
  // A small body goes at once: no round trip for it.
  testing::RawServer small([&](int fd) {
    std::lock_guard<std::mutex> lock(mu);
    head = testing::readRequestHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  auto r = testing::curlClient()->send(request("POST", small.url("/form"), "a=1"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seenHead().find("Expect:"), std::string::npos) << seenHead();
}

// Nothing a peer sends holds an upload (bounded by progress, not by time)
// beyond its limits: a redirect whose page trickles is dropped after a few
// seconds and followed; a reply that trickles after the body went out has
// the request limit; so has a proxy that trickles its answer to CONNECT.
TEST(Answers, NoTrickleHoldsAnUpload) {
  const std::string body(256u << 10, 'u');
  // Sends `head`, then a byte every 100 ms until `bytes` or the client goes.
  auto trickle = [](int fd, std::string_view head, size_t bytes) {
    if (!sendAll(fd, head)) return;
    for (size_t i = 0; i < bytes && sendAll(fd, "x"); ++i) std::this_thread::sleep_for(milliseconds(100));
  };
  http::Options o;
  o.timeout = std::chrono::seconds(4);
  o.stallLimit = std::chrono::seconds(60);
  // The go-ahead a server gives a body that waits for it.
  auto goAhead = [](int fd, const std::string& head) {
    if (head.find("\r\nExpect: 100-continue\r\n") != std::string::npos) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  };
  testing::RawServer redirecting([&](int fd) {
    const std::string head = testing::readRequestHead(fd);
    if (head.rfind("PUT /landing", 0) == 0) {
      goAhead(fd, head);
      drain(fd, body.size());
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlanded");
      return;
    }
    trickle(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /landing\r\nContent-Length: 60000\r\n\r\n", 60000);
  });
  testing::RawServer slowReply([&](int fd) {
    goAhead(fd, testing::readRequestHead(fd));
    drain(fd, body.size());
    trickle(fd, "HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n", 60000);
  });
  testing::RawServer slowProxy([&](int fd) {
    testing::readRequestHead(fd);
    trickle(fd, "HTTP/1.1 200 Connection", 60000);
  });
  struct Case {
    const char* name;
    std::string url;
    testing::Env env;
    int status;
    std::string error;
    milliseconds within;
  } cases[] = {
      {"a redirect's page, a byte every 100 ms", redirecting.url("/start"), {}, 200, "", milliseconds(3900)},
      {"the reply, a byte every 100 ms", slowReply.url("/up"), {}, 0, "no complete reply within 4 s of the request body",
       milliseconds(5900)},
      {"a proxy's answer to CONNECT, a byte every 100 ms", "https://localhost:9/up",
       {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(slowProxy.port())}}, 0, "", milliseconds(5900)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    o.getenv = testing::fakeEnv(c.env);
    auto req = request("PUT", c.url, body);
    req.boundedByProgress = true;
    const auto t0 = Clock::now();
    auto r = http::newCurlClient(o)->send(req);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
    EXPECT_LT(took, c.within);
    if (c.status != 0) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, "landed");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

}  // namespace
}  // namespace vt
