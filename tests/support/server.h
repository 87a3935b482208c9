#pragma once
// Real HTTP(S) servers on 127.0.0.1 for tests, recording every request, and
// a certificate authority made fresh for the test run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace vt::testing {

struct Seen {
  std::string method, target, body;
  httplib::Headers headers;
  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

/// A CA and a server certificate for 127.0.0.1, localhost, api.localhost and
/// dead.localhost,
/// signed by it;
/// plus one for another host name and an expired one, all made with openssl.
class TestPKI {
 public:
  static const TestPKI& get() {
    static TestPKI pki;
    return pki;
  }
  std::string caFile, certFile, keyFile, wrongHostCert, expiredCert;

 private:
  TestPKI() {
    const std::string d = dir_.str();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=vt-test-ca -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    run("openssl req " + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1");
    sign("server", "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:api.localhost,DNS:dead.localhost,DNS:proxied.test");
    sign("wronghost", "subjectAltName=DNS:other.example");
    // Expired: valid for one day in 2020, signed through `openssl ca`, which
    // takes explicit start and end dates.
    dir_.write("ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + d + "/index.txt\nnew_certs_dir=" + d +
                             "\nserial=" + d + "/serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n");
    dir_.write("index.txt", "");
    dir_.write("serial", "1000\n");
    run("openssl ca -batch -notext -config " + d + "/ca.cnf -cert " + d + "/ca.pem -keyfile " + d + "/ca.key -in " +
        d + "/server.csr -out " + d + "/expired.pem -startdate 20200101000000Z -enddate 20200102000000Z -extfile " +
        d + "/server.ext");
    caFile = d + "/ca.pem";
    certFile = d + "/server.pem";
    keyFile = d + "/server.key";
    wrongHostCert = d + "/wronghost.pem";
    expiredCert = d + "/expired.pem";
  }
  void sign(const std::string& name, const std::string& san) {
    const std::string d = dir_.str();
    dir_.write(name + ".ext", san + "\n");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial " +
        "-days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
  }
  static void run(const std::string& cmd) {
    auto [rc, out] = shell(cmd);
    if (rc != 0) throw std::runtime_error(cmd + ": " + out);
  }
  TempDir dir_;
};

class TestServer {
 public:
  enum class Kind { http, https, httpsWrongHost, httpsExpired };

  explicit TestServer(Kind kind = Kind::http) : kind_(kind) {
    if (kind == Kind::http) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      const auto& pki = TestPKI::get();
      const std::string& cert = kind == Kind::https ? pki.certFile
                                : kind == Kind::httpsWrongHost ? pki.wrongHostCert
                                                               : pki.expiredCert;
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), pki.keyFile.c_str());
    }
    // Recorded once the request has been handled (its body read), before the
    // response goes out, so a client that has its reply finds it here.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(Seen{req.method, req.target, req.body, req.headers});
    });
  }
  ~TestServer() { stop(); }

  httplib::Server& on() { return *server_; }

  /// Listens on a free loopback port; throws when it cannot.
  void start() {
    if (!server_->is_valid()) throw std::runtime_error("test server: bad TLS certificate or key");
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind a port on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; !server_->is_running(); ++i) {
      if (i == 5000) throw std::runtime_error("test server: not listening after 5 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "", const std::string& host = "127.0.0.1") const {
    return std::string(kind_ == Kind::http ? "http" : "https") + "://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  Kind kind_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

struct Reply {
  int status;
  std::string body;
};

/// A service whose replies are scripted per method and path, in order; the
/// last reply of a script repeats.
class ScriptedService {
 public:
  ScriptedService() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      auto& q = scripts_[req.method + " " + req.path];
      if (q.empty()) {
        // A request the test did not expect fails it, named.
        ADD_FAILURE() << "the scripted service got an unexpected request: " << req.method << " " << req.target;
        res.status = 599;
        return;
      }
      const Reply r = q.front();
      if (q.size() > 1) q.pop_front();
      res.status = r.status;
      if (!r.body.empty()) res.set_content(r.body, "application/json");
    };
    server.on().Get(".*", handler);
    server.on().Post(".*", handler);
    server.on().Put(".*", handler);
    server.on().Delete(".*", handler);
    server.start();
  }
  void script(const std::string& key, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_[key] = std::deque<Reply>(replies.begin(), replies.end());
  }
  TestServer server;

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Reply>> scripts_;
};

/// A minimal HTTP proxy on 127.0.0.1 that tunnels CONNECT requests and counts
/// them. One connection at a time, which is all the client makes.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  int port() const { return port_; }
  int tunnels() const { return tunnels_.load(); }
  std::string lastTarget() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lastTarget_;
  }

 private:
  void serve();
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> tunnels_{0};
  mutable std::mutex mu_;
  std::string lastTarget_;
  std::thread thread_;
};

/// A TCP server on 127.0.0.1 that hands each connection to `behave`, for
/// misbehaviour an HTTP library will not produce: closing mid-reply, or
/// never answering.
class RawServer {
 public:
  using Behaviour = std::function<void(int fd)>;
  explicit RawServer(Behaviour behave);
  ~RawServer();
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  Behaviour behave_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

/// The small HTML page nginx sends in the body of a redirect.
inline std::string redirectPage(int code) {
  const std::string title = std::to_string(code) + (code == 301   ? " Moved Permanently"
                                                    : code == 302 ? " Found"
                                                    : code == 303 ? " See Other"
                                                    : code == 307 ? " Temporary Redirect"
                                                                  : " Permanent Redirect");
  return "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
         "</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
}

/// A listening TCP socket on a free loopback port; throws on any failure.
int listenOnLoopback(int backlog, int& port);

/// A connection to 127.0.0.1:`port` from the loopback address `from`
/// (127.0.0.x), or -1.
int connectFrom(const char* from, int port);

/// Reads an HTTP request head (up to the blank line) from `fd`.
std::string readRequestHead(int fd);

/// Sends `bytes` to 127.0.0.1:`port` on a connection of its own and gives
/// all that comes back until the peer closes (or 10 s pass): exact bytes,
/// for what a client library would tidy away.
std::string rawExchange(int port, const std::string& bytes);
/// Writes all of `bytes` to the socket `fd`, however the kernel takes them;
/// false once the peer is gone. The tests' one socket writer.
bool sendAll(int fd, std::string_view bytes);

}  // namespace vt::testing
