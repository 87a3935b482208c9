#pragma once
// Debian's nginx on loopback, started from a configuration a test writes:
// the real server whose redirects, HTTP/2 and reverse proxy our own test
// servers only imitate. Its access log records each request it saw.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/front.h"

namespace vt::testing {

class Nginx {
 public:
  /// One access-log line: "<port> <host> <protocol> <method> <uri> <status>".
  static constexpr const char* kLogFormat = "$server_port $host $server_protocol $request_method $uri $status";

  /// Starts nginx with `http` as the body of its http block and waits until
  /// every port in `ports` accepts connections. Throws when nginx is missing
  /// or refuses the configuration.
  Nginx(const std::string& http, const std::vector<int>& ports)
      : front_(Front::Setup{"nginx", {"-e", "{dir}/error.log", "-p", "{dir}", "-c", "{dir}/nginx.conf"}, ports, SIGQUIT},
               {{"nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid {dir}/nginx.pid;\n"
                               "error_log {dir}/error.log info;\nevents { worker_connections 256; }\n"
                               "http {\n  log_format hops '" + std::string(kLogFormat) + "';\n"
                               "  access_log {dir}/access.log hops;\n  client_body_temp_path {dir}/body;\n"
                               "  proxy_temp_path {dir}/proxy;\n  fastcgi_temp_path {dir}/fastcgi;\n"
                               "  uwsgi_temp_path {dir}/uwsgi;\n  scgi_temp_path {dir}/scgi;\n" + http + "}\n"}}) {}

  /// The access log so far, one line per request.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    const std::string text = front_.file("access.log");
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  /// The access log once `complete` holds for it, or as it is after 5 s:
  /// nginx writes a request's line when it has finished the request on its
  /// side, which can be after the client has read the answer and gone on.
  std::vector<std::string> logWhen(const std::function<bool(const std::vector<std::string>&)>& complete) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> lines = log();
    while (!complete(lines) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = log();
    }
    return lines;
  }
  std::string errorLog() const { return front_.file("error.log"); }

 private:
  Front front_;
};

}  // namespace vt::testing
