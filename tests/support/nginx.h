#pragma once
// Debian's nginx on loopback, started from a configuration a test writes:
// the real server whose redirects, HTTP/2 and reverse proxying our own test
// servers only imitate. One foreground process with every file in a
// temporary prefix; its access log records each request it saw.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/server.h"
#include "support/spawn.h"

namespace vt::testing {

/// A free TCP port on 127.0.0.1 at the time of the call.
inline int freePort() {
  int port = 0;
  const int fd = listenOnLoopback(1, port);
  ::close(fd);
  return port;
}

class Nginx {
 public:
  /// One access-log line: "<port> <host> <protocol> <method> <uri> <status>".
  static constexpr const char* kLogFormat = "$server_port $host $server_protocol $request_method $uri $status";

  /// Starts nginx with `http` as the body of its http block and waits until
  /// every port in `ports` accepts connections. Throws when nginx is missing
  /// or refuses the configuration.
  Nginx(const std::string& http, const std::vector<int>& ports) {
    if (!haveCommand("nginx")) throw std::runtime_error("nginx is not installed (scripts/deps.sh installs nginx-light)");
    const std::string d = dir_.str();
    dir_.write("nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                                 "/nginx.pid;\nerror_log " + d + "/error.log info;\nevents { worker_connections 256; }\n"
                                 "http {\n  log_format hops '" + kLogFormat + "';\n  access_log " + d +
                                 "/access.log hops;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
                                 "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d +
                                 "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n" + http + "}\n");
    const auto [rc, out] = shell("nginx -t -q -e " + d + "/error.log -p " + d + " -c " + d + "/nginx.conf");
    if (rc != 0) throw std::runtime_error("nginx refuses its configuration: " + out + readFile(dir_.path() / "error.log"));
    Launch l;
    l.exe = "nginx";
    l.searchPath = true;
    l.inheritEnvironment = true;
    l.args = {"-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"};
    pid_ = spawnProcess(l);
    for (int port : ports) waitForPort(port);
  }
  ~Nginx() {
    ::kill(pid_, SIGQUIT);
    reap(pid_);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  /// The access log so far, one line per request.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    const std::string text = readFile(dir_.path() / "access.log");
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  std::string errorLog() const { return readFile(dir_.path() / "error.log"); }

 private:
  void waitForPort(int port) {
    for (int i = 0; i < 500; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("nginx is not listening on port " + std::to_string(port) + " after 5 s: " + errorLog());
  }

  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace vt::testing
