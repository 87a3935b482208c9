#pragma once
// The HTTP client the program talks through: one small interface, and one
// implementation over libcurl made once per command.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deployer/errors.h"

namespace vt::http {

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

struct Header {
  std::string name, value;
};

struct Request {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  /// Sent from memory with its exact Content-Length; the bytes must outlive
  /// the call to send.
  std::optional<std::string_view> body;
  /// How many bytes of the reply body to keep for a reply with the given
  /// status; the rest is not read. Unset means all of it.
  std::function<size_t(int status)> readLimit;
};

struct Response {
  int status = 0;
  std::string body;
};

/// A request for `method` and `url`; fails when the URL does not parse.
[[nodiscard]] Result<Request> newRequest(std::string method, std::string url,
                                         std::optional<std::string_view> body = std::nullopt);

/// Sets a header. A value holding CR, LF or NUL cannot be sent safely and is
/// refused.
[[nodiscard]] Status setHeader(Request& req, std::string name, std::string value);

class Client {
 public:
  virtual ~Client() = default;
  /// Sends the request and gives the reply, or a transport error (no reply).
  [[nodiscard]] virtual Result<Response> send(const Request& req) = 0;
};

struct Options {
  /// The overall limit of one request: connecting, redirects, sending and
  /// reading the reply.
  std::chrono::milliseconds timeout{60000};
  /// Where proxy and certificate settings are read from.
  std::function<std::string(const std::string&)> getenv;
  std::string userAgent = "vt-deploy";
};

/// The real client: TLS 1.2 or later with certificates verified against the
/// system store (or SSL_CERT_FILE / SSL_CERT_DIR), proxies from HTTPS_PROXY,
/// HTTP_PROXY and NO_PROXY, at most 10 redirects, to http or https only, and
/// no Authorization header sent to another host.
std::unique_ptr<Client> newCurlClient(Options options);

}  // namespace vt::http
