#pragma once
// The HTTP client the program talks through: one small interface, and one
// implementation over libcurl made once per command.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "deployer/env.h"
#include "platform/json.h"

namespace vt::http {

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
/// Redirects followed for one request at the most.
inline constexpr int kMaxRedirects = 10;

struct Header {
  std::string name, value;
};

/// How the body of a reply with a given status is read.
struct ReadRule {
  /// Bytes of the body kept at the most; the rest is not read.
  size_t limit = kNoLimit;
  /// The body is one JSON value: reading stops at the value's last byte,
  /// so what follows it (padding, a connection held open) is never read.
  bool firstJSONValue = false;
};

/// Keeps a reply body as a ReadRule says, piece by piece as it arrives.
class BodyReader {
 public:
  explicit BodyReader(ReadRule rule) : rule_(rule) {}
  /// Takes the next piece; false once nothing more is to be read.
  bool take(std::string_view piece);
  std::string& body() { return body_; }
  /// The body went on past the limit and was cut there.
  bool cut() const { return cut_; }

 private:
  ReadRule rule_;
  bool cut_ = false;
  json::FirstValue value_;
  std::string body_;
};

struct Request {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  /// Sent from memory with its exact Content-Length; the bytes must outlive
  /// the call to send.
  std::optional<std::string_view> body;
  /// The body's bytes are also in this file, from its offset 0: they are
  /// sent from there, through a small buffer, and the memory that holds
  /// them is never read. -1: from memory.
  int bodyFile = -1;
  /// How to read the reply for each status. Unset keeps the whole body.
  std::function<ReadRule(int status)> read;
  /// The URL's query is a credential (a pre-signed upload URL): errors show
  /// its values as "***".
  bool secretQuery = false;
  /// Bounded by lack of progress rather than by its total time: the request
  /// fails once no byte has moved for the client's stall limit, however long
  /// it takes in all (a large archive over a slow link). Connecting is still
  /// bounded by the overall limit.
  bool boundedByProgress = false;
  /// Called as the body goes out, a few times a second at most: the bytes
  /// sent so far and the body's size.
  std::function<void(uint64_t sent, uint64_t total)> onSent;
  /// How errors name the sending of the body: "the server closed the
  /// connection during <bodyName> (after N of M bytes)".
  std::string bodyName = "the request";
};

/// A redirect a request followed on its way to the answer.
struct Redirect {
  int status = 0;
  std::string method;    ///< of the request that was redirected
  std::string location;  ///< absolute, as followed
  std::string next;      ///< the method sent there: GET where 301, 302 or 303 changed it
};

struct Response {
  int status = 0;
  std::string body;
  /// The body went on past its read limit and was cut there.
  bool cut = false;
  /// The transfer broke off after the answer's status and headers had come
  /// (a front that answers early, then resets or closes): the transport's
  /// error, worded as a transport error is. What came of the body is kept.
  std::string broken = {};
  /// The answer's Content-Type, as sent.
  std::string contentType = {};
  /// The redirects followed to get the answer, in order.
  std::vector<Redirect> redirects = {};
  /// The proxy the answer came through, fit to show (no password), and
  /// the variable that named it; both "" for a direct connection.
  std::string proxy = {}, proxyVariable = {};
};

/// What a person can do about `resp` when it was not the answer hoped
/// for, in plain words, or "" when the HTTP layer knows nothing to say: a
/// proxy that refused its credentials (407), or a redirect that turned the
/// request into another method (a 301, 302 or 303 makes a POST a GET).
std::string hintFor(const Response& resp);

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
  /// The overall limit of one request: connecting, every redirect, sending
  /// and reading the reply.
  std::chrono::milliseconds timeout{60000};
  /// For a request bounded by progress: how long no byte may move.
  std::chrono::milliseconds stallLimit{60000};
  /// Where proxy and certificate settings are read from.
  Getenv getenv;
  std::string userAgent = "vt-deploy";
  /// Asked while a transfer runs: once it says true, the transfer ends with
  /// the error "cancelled". Unset: never.
  std::function<bool()> cancelled = {};
};

/// The proxy URL to reach `url` through, or "" to connect directly.
/// HTTPS_PROXY (https) or HTTP_PROXY (http), upper case before lower case;
/// never for a loopback destination (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104,
/// localhost and its subdomains); NO_PROXY lists exceptions separated by
/// commas or spaces: "*" for every host, a host name (with its subdomains; a
/// leading "." or "*." means the same), an IP address, a CIDR block,
/// "[::1]"; any of them may carry ":port".
std::string proxyFor(std::string_view url, const Getenv& getenv);

/// The CA bundles of the common Linux distributions, in the order they are
/// looked for: Debian, Ubuntu and Alpine (with ca-certificates); Fedora,
/// RHEL and Amazon Linux; openSUSE and SLES; RHEL's extracted trust store;
/// and Alpine's or a BSD's cert.pem.
inline constexpr const char* kSystemCABundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

/// The CA bundle certificates are verified against: SSL_CERT_FILE, else
/// CURL_CA_BUNDLE (as curl reads them), with the variable that named it;
/// else the first of kSystemCABundles that `exists`, with no variable;
/// both "" when there is none.
struct CABundle {
  std::string file, variable;
};
CABundle caBundleFrom(const Getenv& getenv, const std::function<bool(const std::string&)>& exists = {});

/// The real client: TLS 1.2 or later with certificates verified against the
/// CABundle (and SSL_CERT_DIR, when set), the proxy chosen by
/// proxyFor for every hop, and redirects followed by its own rules: at most
/// kMaxRedirects, to http or https only; a redirect's own body is read and
/// thrown away, for a few seconds at most. 301, 302 and 303 turn any method
/// but GET and HEAD into a GET without body, 307 and 308 keep method and
/// body. Authorization and the body go only to the first request's host and
/// its subdomains; a body that would have to go elsewhere, or a body or
/// Authorization that would go from https down to http, fails the request.
///
/// An answer is the answer however the transfer ends after it: a front may
/// answer before it has read the body and then reset the stream (HTTP/2) or
/// close the connection (HTTP/1.1). Requests with a body go over HTTP/1.1,
/// and bodies of 12 KiB and more with "Expect: 100-continue", so a front can
/// refuse or redirect one before it moves. A
/// success that came before the body was all sent is no success. Nothing a
/// peer sends holds a request past its limits: a request bounded by progress
/// has the overall limit for its reply once its body is sent.
///
/// A transport error's text is libcurl's, then, where the failure is one a
/// person can act on, a line in plain words that says which hop failed
/// (the proxy, named with its variable, or the server) and what fixes it:
/// a certificate not trusted, expired or for another name; a CA file that
/// cannot be read; plain HTTP where TLS was expected; a proxy that cannot
/// be reached, refuses its credentials or cannot open the tunnel.
std::unique_ptr<Client> newCurlClient(Options options);

}  // namespace vt::http
