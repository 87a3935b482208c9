#pragma once
// The stand-in's HTTP server: GNU libmicrohttpd, a library built for
// clients that misbehave, with every bound decided before a request is
// trusted. Handlers see a request once its headers are in and either answer
// at once or name where its body goes.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "devservice/sharedbytes.h"

namespace vt::dev {

/// The bounds every connection meets.
struct ServerLimits {
  /// Connections served at once, from any number of addresses (behind a
  /// front, every client has the front's); those beyond wait in the listen
  /// queue until one closes, never closed unanswered. At most half the
  /// process's limit of open files.
  unsigned connections = 4096;
  unsigned idleSeconds = 30;         ///< a connection that moves no byte this long is closed
  std::chrono::seconds headers{5};   ///< a request's headers must be in this long after it starts
  std::chrono::seconds body{10};     ///< a small body must be in this long after its headers
  /// An upload may pause this long (above vt-deploy's own 60 s), and must
  /// move `bulkBytes` in every `bulkWindow`: a slow but moving client
  /// passes, one that trickles a byte now and then does not.
  unsigned bulkIdleSeconds = 90;
  std::chrono::seconds bulkWindow{90};
  size_t bulkBytes = 16 << 10;
  /// With this many connections open, those that have waited longer than
  /// `shedAfter` for a request or its body are cut, the longest waiting
  /// first, so that a flood of slow clients cannot keep a new one out.
  unsigned pressure = 0;  ///< 0: nine tenths of `connections`
  std::chrono::milliseconds shedAfter{1000};
  /// What one connection may hold: headers and its read buffer (about
  /// half of it; the rest is the reply's). The library clears all of it
  /// after every request, so it costs on each, and 1,000 connections hold
  /// 32 MiB. Above 32 KiB the library maps each connection's memory apart
  /// and unmaps it at close, which costs page faults and a flush of every
  /// core's address cache per connection.
  size_t connectionMemory = 32 << 10;
  size_t headerBytes = 16 << 10;     ///< a request's headers in all; more is answered 431
  size_t headerCount = 100;          ///< a request's header lines; more is answered 431
  /// Threads that serve connections, each waiting on many with epoll; 0
  /// means one for each core the process may run on (two at the least).
  unsigned threads = 0;
  /// A reply being sent that the client has not taken a byte of for this
  /// long counts as stalled: under pressure, stalled replies are cut with
  /// the slow requests, longest stalled first.
  std::chrono::milliseconds stalledAfter{1000};
  /// Replies sent with sendfile hold a descriptor each, up to this share
  /// of the process's limit of open files; beyond it they are read.
  unsigned replyDescriptorShare = 4;  ///< one in this many
};

struct HttpRequest {
  std::string method;
  std::string path;   ///< percent-escapes decoded
  std::string query;  ///< as sent, without the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  /// A header's value, names matched without regard to case; "" if absent.
  std::string header(std::string_view name) const;
  /// The first value of the query parameter `name`, decoded, if it is there.
  std::optional<std::string> queryParam(std::string_view name) const;
  /// The body's declared length, if it has one.
  std::optional<uint64_t> contentLength;
};

/// A body made piece by piece as the connection takes it: fills `dst` with
/// up to `max` of the next bytes and gives how many, or an error (the
/// connection is then cut: the reply cannot be finished).
using BodyProducer = std::function<Result<size_t>(char* dst, size_t max)>;

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  /// The body, unless one of the three below is given.
  std::string body;
  /// `length` bytes of this descriptor from `offset`, which `fileOwner`
  /// keeps open: sent with sendfile, through a descriptor of the reply's
  /// own, while the server's budget of descriptors allows; else read into
  /// the reply through this one, so that a crowd of downloads leaves
  /// descriptors for everything else.
  int fileFd = -1;
  std::shared_ptr<const void> fileOwner;
  /// `length` bytes of this buffer from `offset`, kept alive, not copied,
  /// until the reply is sent.
  std::shared_ptr<const SharedBytes> shared;
  /// `length` bytes made by this.
  BodyProducer produce;
  uint64_t offset = 0, length = 0;
};

/// A JSON reply, or an error reply {"message": ...}.
HttpResponse jsonResponse(int status, const std::string& body);
HttpResponse messageResponse(int status, const std::string& message);

/// Receives a request's body as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  /// Takes the next piece; gives the reply to end the request with at once
  /// (the rest of the body is not read), or nothing to go on.
  virtual std::optional<HttpResponse> write(const char* data, size_t n) = 0;
  /// The body is complete: gives the reply. For a bulk body this may take
  /// long (an upload is checked), and runs on a thread of its own while
  /// the connection waits.
  virtual HttpResponse finish() = 0;
  /// An upload of any size, bounded by its rate rather than by a deadline.
  virtual bool bulk() const { return false; }
};

/// A sink that keeps a body of up to `limit` bytes (413 beyond) and hands it
/// to `done` once complete.
std::unique_ptr<BodySink> bufferedBody(size_t limit, std::function<HttpResponse(std::string)> done);

/// What a handler decides once a request's headers are in.
struct Begin {
  std::optional<HttpResponse> now;  ///< the reply, without reading a body
  std::unique_ptr<BodySink> body;   ///< otherwise where the body goes
};

using Handler = std::function<Begin(const HttpRequest&)>;

/// A request as answered, for an access log.
struct AnsweredRequest {
  std::string client;                   ///< the peer's address
  std::string method, target, version;  ///< the request line as sent
  int status = 0;
  uint64_t bytes = 0;  ///< the reply's body (none for HEAD or a 304)
  time_t when = 0;
};

class HttpServer {
 public:
  struct Options {
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string tlsCertFile, tlsKeyFile;  ///< both or neither
    ServerLimits limits;
    /// Called with the port once it listens, before the first request can
    /// be taken: what a handler reads of it is set by then.
    std::function<void(int port)> onListening = {};
    /// Called as each reply is queued, when set.
    std::function<void(const AnsweredRequest&)> onAnswered = {};
  };
  /// Listens and serves on threads of its own until stopped. A handler
  /// that throws answers its request with 500; the server goes on.
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> start(const Options& options, Handler handler);
  ~HttpServer();
  /// The port it listens on.
  int port() const;

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::dev
