#pragma once
// An HTTP/2 server over TLS (ALPN "h2") on loopback, scripted frame by
// frame with nghttp2: the early answers and stream resets that real fronts
// (Apache's mod_http2, HAProxy, lighttpd, Caddy) send, made to happen every
// time instead of when a race goes their way.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt::testing {

class H2Server {
 public:
  /// What to do with one request once its headers are in.
  struct Plan {
    enum class Kind {
      answerAfterBody,  ///< read the body whole, then answer
      answerEarly,      ///< answer at once, body unread, then reset the stream with `reset`
      refuse,           ///< reset the stream at once with REFUSED_STREAM
    };
    Kind kind = Kind::answerAfterBody;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    uint32_t reset = 0;  ///< an HTTP/2 error code: 0 NO_ERROR, 8 CANCEL
  };
  using Planner = std::function<Plan(const std::string& method, const std::string& path)>;

  /// What one stream saw: its method and path, and the body bytes that
  /// reached the server.
  struct Seen {
    std::string method, path;
    uint64_t bodyBytes = 0;
  };

  /// Serves with the test PKI's certificate for localhost.
  explicit H2Server(Planner plan);
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  std::vector<Seen> seen() const;

 private:
  struct Connection;
  void serve();
  void handle(int fd);

  Planner plan_;
  int listenFd_ = -1;
  int port_ = 0;
  bool stopping_ = false;
  void* tls_ = nullptr;  // SSL_CTX
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

}  // namespace vt::testing
