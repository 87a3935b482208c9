#include "devservice/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "deployer/platform/json.h"
#include "deployer/platform/text.h"
#include "deployer/platform/url.h"

namespace vt::dev {
namespace {

using Clock = std::chrono::steady_clock;

// One TCP connection, as the header watchdog sees it.
struct Connection {
  int fd = -1;
  Clock::time_point since = Clock::now();  // when it started waiting for a request's headers
  bool inRequest = false;                  // the headers are in; a handler has it
  bool cut = false;
};

// One request, from its URI on.
struct Call {
  std::string target;  // as sent: path and query
  bool begun = false;
  bool answered = false;
  std::unique_ptr<BodySink> body;
  // The answer to a request without a body, given once the request is
  // complete: answered earlier, the library would close the connection.
  std::optional<HttpResponse> pending;
};

class Buffered final : public BodySink {
 public:
  Buffered(size_t limit, std::function<HttpResponse(std::string)> done) : limit_(limit), done_(std::move(done)) {}
  std::optional<HttpResponse> write(const char* data, size_t n) override {
    if (n > limit_ - body_.size()) return messageResponse(413, "request body too large");
    body_.append(data, n);
    return std::nullopt;
  }
  HttpResponse finish() override { return done_(std::move(body_)); }

 private:
  size_t limit_;
  std::function<HttpResponse(std::string)> done_;
  std::string body_;
};

std::string readWhole(const std::string& path) {
  fs::File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return "";
  std::string out(1 << 20, '\0');
  auto n = fs::readFull(f.fd(), out.data(), out.size(), true);
  out.resize(n ? *n : 0);
  return out;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::toLower(n) == text::toLower(name)) return v;
  return "";
}

HttpResponse jsonResponse(int status, const std::string& body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  return r;
}

HttpResponse messageResponse(int status, const std::string& message) {
  json::Object o = json::Object::object();
  o["message"] = message;
  return jsonResponse(status, json::encode(o));
}

std::unique_ptr<BodySink> bufferedBody(size_t limit, std::function<HttpResponse(std::string)> done) {
  return std::make_unique<Buffered>(limit, std::move(done));
}

struct HttpServer::Impl {
  Options options;
  Handler handler;
  MHD_Daemon* daemon = nullptr;
  int port = 0;
  std::string cert, key;  // PEM text; libmicrohttpd keeps pointers to them

  std::mutex mu;
  std::set<Connection*> connections;
  std::condition_variable wake;
  bool stopping = false;
  std::thread watchdog;

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    wake.notify_all();
    if (watchdog.joinable()) watchdog.join();
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }

  // Cuts connections whose request headers are not in within the limit:
  // a client trickling a header line now and then holds a connection no
  // longer than that, however slowly it goes on.
  void watch() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      wake.wait_for(lock, std::chrono::milliseconds(250));
      const auto now = Clock::now();
      for (Connection* c : connections) {
        if (c->inRequest || c->cut || now - c->since < options.limits.headers) continue;
        ::shutdown(c->fd, SHUT_RDWR);
        c->cut = true;
      }
    }
  }

  static void onConnection(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard<std::mutex> lock(self->mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* c = new Connection;
      const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      c->fd = info != nullptr ? info->connect_fd : -1;
      *context = c;
      self->connections.insert(c);
    } else {
      auto* c = static_cast<Connection*>(*context);
      self->connections.erase(c);
      delete c;
    }
  }

  static Connection* connectionOf(MHD_Connection* connection) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Connection*>(info->socket_context);
  }

  static void* onURI(void*, const char* uri, MHD_Connection*) {
    auto* call = new Call;
    call->target = uri;
    return call;
  }

  static void onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    delete static_cast<Call*>(*context);
    *context = nullptr;
    std::lock_guard<std::mutex> lock(self->mu);
    if (Connection* c = connectionOf(connection)) {
      c->inRequest = false;
      c->since = Clock::now();
    }
  }

  // A body producer's pieces, as the library asks for them.
  static ssize_t producePiece(void* cls, uint64_t, char* buf, size_t max) {
    auto got = (*static_cast<BodyProducer*>(cls))(buf, max);
    if (!got) return MHD_CONTENT_READER_END_WITH_ERROR;
    return *got == 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(*got);
  }

  static MHD_Response* responseFor(HttpResponse& response) {
    if (response.file)
      return MHD_create_response_from_fd_at_offset64(response.length, response.file.release(), response.offset);
    if (response.shared) {
      auto* keep = new std::shared_ptr<const std::string>(std::move(response.shared));
      MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
          static_cast<size_t>(response.length), const_cast<char*>((*keep)->data() + response.offset),
          [](void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }, keep);
      if (r == nullptr) delete keep;
      return r;
    }
    if (response.produce) {
      auto* producer = new BodyProducer(std::move(response.produce));
      MHD_Response* r = MHD_create_response_from_callback(response.length, 64 * 1024, &producePiece, producer,
                                                          [](void* cls) { delete static_cast<BodyProducer*>(cls); });
      if (r == nullptr) delete producer;
      return r;
    }
    return MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
  }

  static MHD_Result queue(MHD_Connection* connection, HttpResponse response) {
    MHD_Response* r = responseFor(response);
    if (r == nullptr) return MHD_NO;
    for (const auto& [name, value] : response.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    const MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    MHD_destroy_response(r);
    return rc;
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char* data, size_t* size, void** context) {
    auto* self = static_cast<Impl*>(cls);
    auto* call = static_cast<Call*>(*context);
    if (!call->begun) {
      call->begun = true;
      {
        std::lock_guard<std::mutex> lock(self->mu);
        if (Connection* c = connectionOf(connection)) c->inRequest = true;
      }
      HttpRequest req;
      req.method = method;
      req.path = url;
      // The library hands the decoded path over as a C string: an escaped
      // NUL would cut it short and name another file.
      const std::string rawPath = text::toLower(call->target.substr(0, call->target.find('?')));
      if (rawPath.find("%00") != std::string::npos) {
        call->answered = true;
        return queue(connection, messageResponse(400, "bad path"));
      }
      if (const auto q = call->target.find('?'); q != std::string::npos) req.query = call->target.substr(q + 1);
      size_t headerBytes = 0;
      MHD_get_connection_values_n(
          connection, MHD_HEADER_KIND,
          [](void* cls2, MHD_ValueKind, const char* name, size_t nameSize, const char* value, size_t valueSize) {
            auto* r = static_cast<HttpRequest*>(cls2);
            r->headers.emplace_back(std::string(name, nameSize), value != nullptr ? std::string(value, valueSize) : "");
            return MHD_YES;
          },
          &req);
      for (const auto& [n, v] : req.headers) headerBytes += n.size() + v.size() + 4;
      if (req.headers.size() > self->options.limits.headerCount || headerBytes > self->options.limits.headerBytes) {
        call->answered = true;
        return queue(connection, messageResponse(431, "request headers too large"));
      }
      if (const std::string length = req.header("Content-Length"); !length.empty()) {
        if (length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos) {
          call->answered = true;
          return queue(connection, messageResponse(400, "bad Content-Length"));
        }
        req.contentLength = std::stoull(length);
      }
      Begin begin = self->handler(req);
      if (begin.now) {
        const bool hasBody = req.contentLength.value_or(0) > 0 || !req.header("Transfer-Encoding").empty();
        // A request with a body is answered at once, its body never read;
        // one without waits for its end, so the connection can stay open.
        if (!hasBody) {
          call->pending = std::move(begin.now);
          return MHD_YES;
        }
        call->answered = true;
        return queue(connection, std::move(*begin.now));
      }
      call->body = std::move(begin.body);
      return MHD_YES;
    }
    if (call->pending && *size == 0) {
      call->answered = true;
      HttpResponse r = std::move(*call->pending);
      call->pending.reset();
      return queue(connection, std::move(r));
    }
    if (*size > 0) {
      if (!call->answered && call->body) {
        if (auto early = call->body->write(data, *size)) {
          call->answered = true;
          *size = 0;
          return queue(connection, std::move(*early));
        }
      }
      *size = 0;
      return MHD_YES;
    }
    if (call->answered) return MHD_YES;
    call->answered = true;
    return queue(connection, call->body ? call->body->finish() : messageResponse(500, "no handler for the body"));
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;
int HttpServer::port() const { return impl_->port; }

Result<std::unique_ptr<HttpServer>> HttpServer::start(const Options& options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->handler = std::move(handler);

  // The listening socket is made here, so that its errors are ours to word
  // and a port in use is never shared (no SO_REUSEPORT).
  sockaddr_storage addr{};
  socklen_t len = 0;
  const bool v6 = options.listen.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(options.port));
    if (inet_pton(AF_INET6, options.listen.c_str(), &a->sin6_addr) != 1)
      return failed(plainError("--listen takes an IP address, not " + text::quote(options.listen)));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(options.port));
    if (inet_pton(AF_INET, options.listen.c_str(), &a->sin_addr) != 1)
      return failed(plainError("--listen takes an IP address, not " + text::quote(options.listen)));
    len = sizeof(sockaddr_in);
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return failed(plainError(text::cat("cannot listen on ", options.listen, ":", options.port, ": ",
                                       text::errnoText(err),
                                       " (is another vt-devservice running there? --port 0 picks a free port)")));
  }
  impl->port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION;
  if (v6) flags |= MHD_USE_IPv6;
  if (!options.tlsCertFile.empty()) {
    flags |= MHD_USE_TLS;
    impl->cert = readWhole(options.tlsCertFile);
    impl->key = readWhole(options.tlsKeyFile);
    if (impl->cert.empty() || impl->key.empty()) {
      ::close(fd);
      return failed(plainError(text::cat("cannot read the TLS certificate ", options.tlsCertFile, " and key ",
                                         options.tlsKeyFile)));
    }
  }
  Impl* self = impl.get();
  const ServerLimits& l = options.limits;
  std::vector<MHD_OptionItem> opts = {
      {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(l.connections), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(l.perClient), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(l.idleSeconds), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(l.connectionMemory), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::onConnection), self},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::onURI), self},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::onCompleted), self},
  };
  if (!impl->cert.empty()) {
    opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, impl->cert.data()});
    opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, impl->key.data()});
  }
  opts.push_back({MHD_OPTION_END, 0, nullptr});
  impl->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::onRequest, self, MHD_OPTION_ARRAY, opts.data(),
                                  MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    ::close(fd);
    return failed(plainError(options.tlsCertFile.empty()
                                 ? std::string("cannot start the HTTP server")
                                 : text::cat("cannot use the TLS certificate ", options.tlsCertFile, " and key ",
                                             options.tlsKeyFile)));
  }
  impl->watchdog = std::thread([self] { self->watch(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace vt::dev
