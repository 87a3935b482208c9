#include "devservice/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/cores.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/url.h"
#include "devservice/mhdreply.h"
#include "devservice/watchdog.h"

namespace vt::dev {
namespace {


// One request, from its URI on.
struct Call {
  std::string target;  // as sent: path and query
  std::string method, version;
  bool begun = false;
  bool answered = false;
  std::unique_ptr<BodySink> body;
  // The answer to a request without a body, given once the request is
  // complete: answered earlier, the library would close the connection.
  // Also the answer of a body refused part way (too large, a disk that is
  // full): the library cannot send an answer while a body comes in, so
  // the rest of the body is read and dropped, and the answer follows it.
  std::optional<HttpResponse> pending;
  // The body's declared length, and how much of it was dropped after it
  // was refused.
  std::optional<uint64_t> declared;
  uint64_t dropped = 0;
};

// A body refused part way without a declared length is dropped for at
// most this many more bytes; beyond them the connection is cut.
constexpr uint64_t kDropUndeclared = uint64_t{1} << 20;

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
  auto n = fs::readFull(f.fd(), out.data(), out.size(), path, true);
  out.resize(n ? *n : 0);
  return out;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::toLower(n) == text::toLower(name)) return v;
  return "";
}

std::optional<std::string> HttpRequest::queryParam(std::string_view name) const {
  for (auto& [n, v] : url::parseQuery(query))
    if (n == name) return std::move(v);
  return std::nullopt;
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
  // A connection accepted and not yet given to the library.
  struct Accepted {
    int fd;
    sockaddr_storage addr;
    socklen_t len;
  };

  // One thread serving connections with a daemon of the library of its
  // own, which it runs itself: the library's own thread can sleep through
  // ready connections (when one wait gives it exactly as many events as it
  // asks for, it waits again, as long as its next timeout, before serving
  // them; it was seen to leave 128 requests unanswered for seconds).
  struct Lane {
    Impl* server = nullptr;
    MHD_Daemon* daemon = nullptr;
    std::atomic<unsigned> held{0};  // handed to it and not yet closed
    fs::File door;                  // an eventfd: connections handed, or stop
    std::mutex mu;
    std::vector<Accepted> handed;  // guarded by mu
    std::thread thread;
    bool closedWhileAdded = false;  // the lane's thread's own
    std::atomic<bool> knocked{false};  // connections handed since the door was last drained

    ~Lane() {
      for (const Accepted& a : handed) ::close(a.fd);
    }
  };

  Options options;
  Handler handler;
  int port = 0;
  std::string cert, key;  // PEM text; libmicrohttpd keeps pointers to them

  // Connections are accepted on a thread of their own and handed out in
  // groups: those that arrive together (waiting in the listen queue at
  // once, or within kTogether of the one before, as a browser's, a front's
  // pool's or a load test's do) go to one lane, up to kGroup of them, and
  // each new group to the lane holding fewest.
  // Lanes that accepted for themselves would keep whatever share a burst of
  // connects happened to give them (730 of 1,000 on one of two threads was
  // seen), and the clients of the fuller one would wait twice as long. A
  // lane to each connection in turn spreads a client's requests, which
  // come in together, over as many lanes, each woken for one of them: with
  // 15 lanes and 1,000 connections a lane slept once a request, and the
  // client's thread spent a quarter of its time waking lanes (on a virtual
  // machine every wake of an idle core is a call to the host).
  fs::File listening;
  fs::File wake;  // an eventfd: room again, or stop
  std::vector<std::unique_ptr<Lane>> lanes;
  std::thread acceptor;
  std::atomic<bool> stopping{false};       // the acceptor's
  std::atomic<bool> lanesStopping{false};  // the lanes', once bodies finishing aside are done
  unsigned limit = 0;  // connections held at once, in all lanes
  std::atomic<unsigned> held{0};

  std::unique_ptr<Watchdog> watchdog;

  ~Impl() {
    stopping = true;
    if (acceptor.joinable()) {
      knock(wake);
      acceptor.join();
    }
    if (watchdog) watchdog->stop();
    lanesStopping = true;
    for (auto& lane : lanes)
      if (lane->thread.joinable()) {
        knock(lane->door);
        lane->thread.join();
      }
    for (auto& lane : lanes)
      if (lane->daemon != nullptr) MHD_stop_daemon(lane->daemon);
  }

  static void knock(const fs::File& eventfd) {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(eventfd.fd(), &one, sizeof one);
  }
  static void drain(const fs::File& eventfd) {
    uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(eventfd.fd(), &count, sizeof count);
  }

  // The lane for a connection accepted at `now`, `queued` behind the one
  // accepted before it: the group's, or a new group's, the lane holding
  // fewest.
  Lane& laneFor(std::chrono::steady_clock::time_point now, bool queued) {
    if (group == nullptr || grouped >= kGroup || (!queued && now - lastAccepted > kTogether)) {
      group = lanes.front().get();
      for (auto& l : lanes)
        if (l->held.load() < group->held.load()) group = l.get();
      grouped = 0;
    }
    ++grouped;
    lastAccepted = now;
    return *group;
  }
  static constexpr unsigned kGroup = 8;
  static constexpr std::chrono::milliseconds kTogether{5};
  Lane* group = nullptr;  // the acceptor's
  unsigned grouped = 0;
  std::chrono::steady_clock::time_point lastAccepted;

  // Accepts while fewer than `limit` connections are held; at the limit,
  // what comes next waits in the listen queue until one closes.
  void acceptLoop() {
    pollfd polls[2] = {{wake.fd(), POLLIN, 0}, {listening.fd(), POLLIN, 0}};
    while (!stopping) {
      const bool room = held.load() < limit;
      if (::poll(polls, room ? 2 : 1, -1) < 0) continue;
      if (polls[0].revents != 0) drain(wake);
      if (!room || stopping || polls[1].revents == 0) continue;
      for (int i = 0; i < 64 && held.load() < limit; ++i) {
        Accepted a{};
        a.len = sizeof a.addr;
        a.fd = ::accept4(listening.fd(), reinterpret_cast<sockaddr*>(&a.addr), &a.len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (a.fd < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The connection stays queued; try again shortly rather than
            // spin on a listening socket that stays readable.
            ::poll(polls, 1, 50);
            break;
          }
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          continue;  // aborted before it was accepted, or interrupted
        }
        Lane* lane = &laneFor(std::chrono::steady_clock::now(), i > 0);
        ++held;
        ++lane->held;
        {
          std::lock_guard<std::mutex> lock(lane->mu);
          lane->handed.push_back(a);
        }
        lane->knocked.store(true, std::memory_order_relaxed);
        knock(lane->door);
      }
    }
  }

  // A lane's thread: waits for its connections or the library's timeouts,
  // and runs the library without letting it wait.
  void serve(Lane& lane) {
    // sendfile raises SIGPIPE on a connection its client closed: blocked
    // here, it stays pending on this thread and ends nothing, and the
    // library may send files with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const auto* info = MHD_get_daemon_info(lane.daemon, MHD_DAEMON_INFO_EPOLL_FD);
    pollfd polls[2] = {{lane.door.fd(), POLLIN, 0}, {info != nullptr ? info->epoll_fd : -1, POLLIN, 0}};
    std::vector<Accepted> taken;
    while (!lanesStopping) {
      MHD_UNSIGNED_LONG_LONG wait = 0;
      const int timeout = MHD_get_timeout(lane.daemon, &wait) == MHD_YES
                              ? static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(wait, INT_MAX))
                              : -1;
      // With connections ready in hand (no wait) the door is only looked at.
      polls[0].revents = polls[1].revents = 0;
      if (timeout != 0) ::poll(polls, 2, timeout);  // failed (interrupted): the library runs and is asked again
      if (polls[0].revents != 0 || (timeout == 0 && lane.knocked.load(std::memory_order_relaxed))) {
        drain(lane.door);
        lane.knocked.store(false, std::memory_order_relaxed);
        {
          std::lock_guard<std::mutex> lock(lane.mu);
          taken.swap(lane.handed);
        }
        for (const Accepted& a : taken) {
          // Refused, the connection is closed by the library, told of as
          // closed only when it had been told of as opened.
          lane.closedWhileAdded = false;
          if (MHD_add_connection(lane.daemon, a.fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != MHD_YES &&
              !lane.closedWhileAdded)
            release(lane);
        }
        taken.clear();
      }
      MHD_run(lane.daemon);
    }
  }

  Lane& laneOf(MHD_Connection* connection) const {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_DAEMON);
    for (const auto& lane : lanes)
      if (info != nullptr && lane->daemon == info->daemon) return *lane;
    return *lanes.front();
  }

  // A connection handed to `lane` is gone.
  void release(Lane& lane) {
    --lane.held;
    if (held.fetch_sub(1) == limit) knock(wake);
  }

  void enter(MHD_Connection* connection, Connection::Phase phase) { watchdog->enter(connectionOf(connection), phase); }

  static void onConnection(void* cls, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
    auto* lane = static_cast<Lane*>(cls);
    Impl* self = lane->server;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      *context = self->watchdog->opened(info != nullptr ? info->connect_fd : -1);
    } else {
      self->watchdog->closed(static_cast<Connection*>(*context));
      lane->closedWhileAdded = true;
      self->release(*lane);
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
    self->watchdog->replyDone(connectionOf(connection));
  }

  MHD_Result queue(MHD_Connection* connection, const Call& call, HttpResponse response) {
    if (options.onAnswered) record(connection, call, response);
    MHD_Response* r = replyFor(response, *watchdog, connectionOf(connection));
    if (r == nullptr) return MHD_NO;
    for (const auto& [name, value] : response.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    const MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    MHD_destroy_response(r);
    return rc;
  }

  void record(MHD_Connection* connection, const Call& call, const HttpResponse& response) const {
    AnsweredRequest a;
    if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        info != nullptr && info->client_addr != nullptr) {
      char text[INET6_ADDRSTRLEN] = "";
      const sockaddr* peer = info->client_addr;
      if (peer->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, text, sizeof text);
      else if (peer->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, text, sizeof text);
      a.client = text;
    }
    a.method = call.method;
    a.target = call.target;
    a.version = call.version;
    a.status = response.status;
    const bool bodyless = call.method == "HEAD" || response.status == 304;
    a.bytes = bodyless ? 0 : response.fileFd >= 0 || response.shared || response.produce ? response.length : response.body.size();
    a.when = std::time(nullptr);
    options.onAnswered(a);
  }

  // The request as a handler sees it, once the bounds every request meets
  // are checked; or the reply that refuses it.
  std::optional<HttpResponse> admit(MHD_Connection* connection, const Call& call, HttpRequest& req) const {
    // The library hands the decoded path over as a C string: an escaped
    // NUL would cut it short and name another file.
    const std::string rawPath = text::toLower(call.target.substr(0, call.target.find('?')));
    if (rawPath.find("%00") != std::string::npos) return messageResponse(400, "bad path");
    if (const auto q = call.target.find('?'); q != std::string::npos) req.query = call.target.substr(q + 1);
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* name, size_t nameSize, const char* value, size_t valueSize) {
          auto* r = static_cast<HttpRequest*>(cls);
          r->headers.emplace_back(std::string(name, nameSize), value != nullptr ? std::string(value, valueSize) : "");
          return MHD_YES;
        },
        &req);
    size_t headerBytes = 0;
    for (const auto& [n, v] : req.headers) headerBytes += n.size() + v.size() + 4;
    if (req.headers.size() > options.limits.headerCount || headerBytes > options.limits.headerBytes)
      return messageResponse(431, "request headers too large");
    if (const std::string length = req.header("Content-Length"); !length.empty()) {
      if (length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos)
        return messageResponse(400, "bad Content-Length");
      req.contentLength = std::stoull(length);
    }
    return std::nullopt;
  }

  // Hands an admitted request to the handler and does what it decided.
  MHD_Result dispatch(MHD_Connection* connection, Call& call, const HttpRequest& req) {
    Begin begin = handler(req);
    if (!begin.now) {
      call.body = std::move(begin.body);
      call.declared = req.contentLength;
      if (call.body->bulk()) {
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, options.limits.bulkIdleSeconds);
        enter(connection, Connection::Phase::bulk);
      } else {
        enter(connection, Connection::Phase::body);
      }
      return MHD_YES;
    }
    // A request with a body is answered at once, its body never read; one
    // without waits for its end, so the connection can stay open.
    const bool hasBody = req.contentLength.value_or(0) > 0 || !req.header("Transfer-Encoding").empty();
    if (!hasBody) {
      call.pending = std::move(begin.now);
      return MHD_YES;
    }
    call.answered = true;
    return queue(connection, call, std::move(*begin.now));
  }

  // Takes the next piece of a request's body (none at its end) and answers
  // once the request is complete.
  MHD_Result pump(MHD_Connection* connection, Call& call, const char* data, size_t* size) {
    // The connection outlives its calls: counting needs no lock.
    if (call.body && call.body->bulk() && *size > 0)
      if (Connection* c = connectionOf(connection)) c->received += *size;
    if (call.pending && *size == 0) {
      call.answered = true;
      HttpResponse r = std::move(*call.pending);
      call.pending.reset();
      return queue(connection, call, std::move(r));
    }
    if (*size > 0) {
      if (call.pending) {
        call.dropped += *size;
        *size = 0;
        return call.declared || call.dropped <= kDropUndeclared ? MHD_YES : MHD_NO;
      }
      if (!call.answered && call.body) {
        if (auto refused = call.body->write(data, *size)) call.pending = std::move(*refused);
      }
      *size = 0;
      return MHD_YES;
    }
    if (call.answered) return MHD_YES;
    call.answered = true;
    enter(connection, Connection::Phase::answering);
    if (call.body && call.body->bulk()) return finishAside(connection, call);
    return queue(connection, call, call.body ? guarded([&call] { return call.body->finish(); })
                                       : messageResponse(500, "no handler for the body"));
  }

  // Finishes a bulk body (an upload is checked, which may take seconds) on
  // a thread of its own, so that the thread serving this connection goes
  // on serving the others. The connection is suspended meanwhile; resumed,
  // it is called again with its reply pending.
  MHD_Result finishAside(MHD_Connection* connection, Call& call) {
    watchdog->asideBegun();
    MHD_suspend_connection(connection);
    auto finish = [this, connection, &call] {
      call.pending = guarded([&call] { return call.body->finish(); });
      MHD_resume_connection(connection);
      // The lane runs the library only when woken.
      knock(laneOf(connection).door);
      watchdog->asideEnded();
    };
    try {
      std::thread(finish).detach();
    } catch (const std::system_error&) {
      finish();  // no thread to be had: here, then
    }
    return MHD_YES;
  }

  // What `make` answers, or a 500 when it throws: a fault in one request's
  // handling ends that request, never the service.
  static HttpResponse guarded(const std::function<HttpResponse()>& make) {
    try {
      return make();
    } catch (const std::exception& e) {
      return internalError(e.what());
    } catch (...) {
      return internalError("an unknown exception");
    }
  }
  static HttpResponse internalError(const std::string& what) {
    std::cerr << text::cat("vt-devservice: a request failed: ", what, "\n") << std::flush;
    return messageResponse(500, "the service failed to handle the request");
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char* version, const char* data, size_t* size, void** context) {
    auto* call = static_cast<Call*>(*context);
    auto* self = static_cast<Impl*>(cls);
    try {
      return handleRequest(cls, connection, url, method, version, data, size, context);
    } catch (const std::exception& e) {
      return self->failRequest(connection, *call, e.what(), size);
    } catch (...) {
      return self->failRequest(connection, *call, "an unknown exception", size);
    }
  }

  MHD_Result failRequest(MHD_Connection* connection, Call& call, const std::string& what, size_t* size) {
    *size = 0;
    const bool queued = call.answered;
    call.answered = true;
    call.pending.reset();
    call.body.reset();
    HttpResponse r = internalError(what);
    return queued ? MHD_NO : queue(connection, call, std::move(r));
  }

  static MHD_Result handleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                  const char* version, const char* data, size_t* size, void** context) {
    auto* self = static_cast<Impl*>(cls);
    auto* call = static_cast<Call*>(*context);
    if (call->begun) return self->pump(connection, *call, data, size);
    call->begun = true;
    call->method = method;
    call->version = version;
    self->enter(connection, Connection::Phase::answering);
    HttpRequest req;
    req.method = method;
    req.path = url;
    if (auto refusal = self->admit(connection, *call, req)) {
      call->answered = true;
      return self->queue(connection, *call, std::move(*refusal));
    }
    return self->dispatch(connection, *call, req);
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;
int HttpServer::port() const { return impl_->port; }

namespace {

// Connections the kernel holds completed while every served one is busy:
// a burst of them from a front or a load test waits here (as far as the
// system's somaxconn allows), not refused.
constexpr int kListenQueue = 4096;

// The listening socket, made here so that its errors are ours to word and a
// port in use is never shared (no SO_REUSEPORT). Gives it and its port.
Result<std::pair<fs::File, int>> listenOn(const std::string& address, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  const bool v6 = address.find(':') != std::string::npos;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
  addr.ss_family = v6 ? AF_INET6 : AF_INET;
  (v6 ? a6->sin6_port : a4->sin_port) = htons(static_cast<uint16_t>(port));
  if (inet_pton(addr.ss_family, address.c_str(), v6 ? static_cast<void*>(&a6->sin6_addr) : &a4->sin_addr) != 1)
    return failed(plainError("--listen takes an IP address, not " + text::quote(address)));
  len = v6 ? sizeof *a6 : sizeof *a4;
  fs::File fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int yes = 1;
  if (!fd || ::setsockopt(fd.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.fd(), kListenQueue) != 0 ||
      ::getsockname(fd.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return failed(plainError(text::cat("cannot listen on ", address, ":", port, ": ", text::errnoText(errno),
                                       " (is another vt-devservice running there? --port 0 picks a free port)")));
  return std::make_pair(std::move(fd), static_cast<int>(ntohs(v6 ? a6->sin6_port : a4->sin_port)));
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(const Options& options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->handler = std::move(handler);
  auto listening = listenOn(options.listen, options.port);
  if (!listening) return failed(listening.error());
  impl->port = listening->second;
  if (options.onListening) options.onListening(impl->port);
  const uint64_t limit = fs::openFileLimit();
  // Connections take at most half the descriptors: replies sent with
  // sendfile, archives and the records need the rest.
  ServerLimits l = options.limits;
  l.connections = static_cast<unsigned>(std::clamp<uint64_t>(limit / 2, 16, l.connections));
  if (l.pressure == 0) l.pressure = l.connections - l.connections / 10;
  impl->watchdog = std::make_unique<Watchdog>(l, static_cast<unsigned>(limit / std::max(1u, l.replyDescriptorShare)));
  const bool v6 = options.listen.find(':') != std::string::npos;

  // A few threads, each waiting on many connections: a connection costs no
  // thread of its own, however slowly its client reads or writes.
  unsigned flags = MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME;
  if (v6) flags |= MHD_USE_IPv6;
  if (!options.tlsCertFile.empty()) {
    flags |= MHD_USE_TLS;
    impl->cert = readWhole(options.tlsCertFile);
    impl->key = readWhole(options.tlsKeyFile);
    if (impl->cert.empty() || impl->key.empty())
      return failed(plainError(text::cat("cannot read the TLS certificate ", options.tlsCertFile, " and key ",
                                         options.tlsKeyFile)));
  }
  Impl* self = impl.get();
  impl->limit = l.connections;
  const unsigned threads = l.threads > 0 ? l.threads : std::max(2u, usableCores());
  for (unsigned i = 0; i < threads; ++i) {
    auto lane = std::make_unique<Impl::Lane>();
    lane->server = self;
    // No bound per address, and the count in all lanes is the acceptor's
    // to keep: a lane never refuses a connection handed to it.
    std::vector<MHD_OptionItem> opts = {
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(l.connections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(l.idleSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(l.connectionMemory), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::onConnection), lane.get()},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::onURI), self},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::onCompleted), self},
        {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
    };
    if (!impl->cert.empty()) {
      opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, impl->cert.data()});
      opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, impl->key.data()});
    }
    opts.push_back({MHD_OPTION_END, 0, nullptr});
    lane->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::onRequest, self, MHD_OPTION_ARRAY,
                                    opts.data(), MHD_OPTION_END);
    if (lane->daemon == nullptr)
      return failed(plainError(options.tlsCertFile.empty()
                                   ? std::string("cannot start the HTTP server")
                                   : text::cat("cannot use the TLS certificate ", options.tlsCertFile, " and key ",
                                               options.tlsKeyFile)));
    lane->door = fs::File(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!lane->door) return failed(plainError("cannot start the HTTP server: " + text::errnoText(errno)));
    impl->lanes.push_back(std::move(lane));
  }
  impl->wake = fs::File(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return failed(plainError("cannot start the HTTP server: " + text::errnoText(errno)));
  impl->listening = std::move(listening->first);
  impl->watchdog->start();
  try {
    for (auto& lane : impl->lanes) lane->thread = std::thread([self, l = lane.get()] { self->serve(*l); });
    impl->acceptor = std::thread([self] { self->acceptLoop(); });
  } catch (const std::system_error& e) {
    return failed(plainError(text::cat("cannot start the HTTP server: ", e.what())));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

}  // namespace vt::dev
