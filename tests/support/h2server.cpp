/*
 * Accepts TLS connections on one thread and gives each its own thread, which moves bytes between
 * the socket and an nghttp2 session. The session's callbacks drive everything: request headers
 * select a plan, body bytes are counted, and an answer or reset is queued for the loop in run() to
 * write. The connection threads share the server's list of finished streams and its stop flag
 * under one mutex, while the planner is called without it and so must bear concurrent calls.
 * Destruction stops accepting first, then joins the connections, and only then frees the TLS
 * context they use.
 */
#include "support/h2server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "support/server.h"

namespace vt::testing {
namespace {

int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  unsigned char* chosen = nullptr;
  // 1 means that the client offered h2. Otherwise the handshake goes on with no protocol agreed.
  if (nghttp2_select_next_protocol(&chosen, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// One client connection: its TLS, its nghttp2 session, and the streams on it.
struct H2Server::Connection {
  H2Server& server;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  struct Stream {
    std::string method, path;
    Plan plan;
    std::string body;  // the answer's body, as nghttp2 reads it out
    size_t sent = 0;
    uint64_t received = 0;
    bool answered = false;
  };
  // Entries are never erased, and a map keeps its elements in place, so the Stream pointer given
  // to nghttp2 in answer() stays good while the rest of the body is read.
  std::map<int32_t, Stream> streams;

  explicit Connection(H2Server& s) : server(s) {}
  ~Connection() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  void record(const Stream& st) {
    std::lock_guard<std::mutex> lock(server.mu_);
    server.seen_.push_back(Seen{st.method, st.path, st.received});
  }

  void answer(int32_t id, Stream& st) {
    if (st.answered) return;
    st.answered = true;
    st.body = st.plan.body;
    // The header array holds bare pointers, so these strings must outlive the submit call below,
    // where nghttp2 copies them.
    std::vector<std::string> keep = {std::to_string(st.plan.status), std::to_string(st.body.size())};
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](const std::string& n, const std::string& v) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    const std::string status = ":status", length = "content-length";
    add(status, keep[0]);
    add(length, keep[1]);
    for (const auto& [n, v] : st.plan.headers) add(n, v);
    nghttp2_data_provider data{};
    data.source.ptr = &st;
    data.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t room, uint32_t* flags,
                            nghttp2_data_source* source, void*) -> ssize_t {
      auto* s = static_cast<Stream*>(source->ptr);
      // With 40000 bytes to send and room for 16384 at a time, the calls give 16384, 16384 and
      // 7232, the last with EOF. An empty body gives 0 and EOF on the first call.
      const size_t n = std::min(room, s->body.size() - s->sent);
      std::memcpy(buf, s->body.data() + s->sent, n);
      s->sent += n;
      if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    // This only queues the answer; the next nghttp2_session_send in run() produces its frames.
    nghttp2_submit_response(session, id, nva.data(), nva.size(), &data);
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS) c->streams[frame->hd.stream_id];
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    Stream& st = c->streams[frame->hd.stream_id];
    const std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") st.method = v;
    if (n == ":path") st.path = v;
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t*, size_t len, void* user) {
    auto* c = static_cast<Connection*>(user);
    c->streams[id].received += len;
    return 0;
  }
  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    const int32_t id = frame->hd.stream_id;
    if (id == 0 || c->streams.count(id) == 0) return 0;
    Stream& st = c->streams[id];
    // Trailers are HEADERS frames too, but of another category, so the planner is asked once per
    // request.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st.plan = c->server.plan_(st.method, st.path);
      if (st.plan.kind == Plan::Kind::refuse) {
        c->record(st);
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      if (st.plan.kind == Plan::Kind::answerEarly) c->answer(id, st);
    }
    // A request without a body ends on its HEADERS frame, so it is planned above and answered here
    // in the same call. With a body, onData has counted the last bytes before this runs.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && st.plan.kind == Plan::Kind::answerAfterBody) {
      c->record(st);
      c->answer(id, st);
    }
    return 0;
  }
  // The reset goes out only after the whole answer, as a front that is done
  // with a stream sends it.
  static int onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    const int32_t id = frame->hd.stream_id;
    if (id == 0 || c->streams.count(id) == 0 || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    Stream& st = c->streams[id];
    if (st.plan.kind == Plan::Kind::answerEarly) {
      // The count is taken when the answer's last frame goes out; body bytes arriving later are
      // not in it.
      c->record(st);
      // Queued from inside nghttp2_session_send, the reset is picked up by that same call and
      // lands in `out` before flush() runs.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, st.plan.reset);
    }
    return 0;
  }
  // Frames are gathered and written at once, in one TLS record where they
  // fit: an answer and the reset after it reach the client together, as a
  // front's do.
  std::string out;
  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    static_cast<Connection*>(user)->out.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }
  bool flush() {
    // SSL_write must not be called with zero bytes, so an empty buffer counts as success.
    const bool ok = out.empty() || SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
    out.clear();
    return ok;
  }

  void run(int fd) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, onSend);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSent);
    nghttp2_session_server_new(&session, cb, this);
    // The session has its own copy of the callbacks by now.
    nghttp2_session_callbacks_del(cb);
    // SETTINGS has to be the first frame a server sends, so it is queued before any input is read.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    uint8_t buf[16384];
    // 100 polls of 50 ms without input, about 5 seconds, end the connection; any input starts the
    // count again.
    for (int idle = 0; idle < 100;) {
      if (nghttp2_session_send(session) != 0 || !flush()) return;
      if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) return;
      pollfd p{fd, POLLIN, 0};
      // OpenSSL may already hold decrypted bytes that poll cannot see on the socket, so those are
      // read first.
      if (SSL_pending(ssl) == 0 && ::poll(&p, 1, 50) == 0) {
        ++idle;
        continue;
      }
      idle = 0;
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      if (nghttp2_session_mem_recv(session, buf, static_cast<size_t>(n)) < 0) return;
    }
  }
};

H2Server::H2Server(Planner plan) : plan_(std::move(plan)) {
  const auto& pki = TestPKI::get();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, pki.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("h2 test server: cannot load the test certificate");
  SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);
  tls_ = ctx;
  listenFd_ = listenOnLoopback(16, port_);
  // Started last, since serve() uses the socket, the context and the planner at once.
  thread_ = std::thread([this] { serve(); });
}

H2Server::~H2Server() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  // Once this thread has ended, nothing adds to connections_, so the loop below can walk it
  // without the lock. A quiet client can hold its join until run() gives up on it.
  thread_.join();
  for (auto& t : connections_) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::vector<H2Server::Seen> H2Server::seen() const {
  // The caller gets a copy, in the order streams were recorded, while connections may still be
  // adding.
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

void H2Server::serve() {
  for (;;) {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void H2Server::handle(int fd) {
  // A client that goes mid-answer must not end the tests: writing to its
  // socket raises SIGPIPE on this thread, which ignores it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The mask is never restored, because the thread ends with this connection.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  Connection c(*this);
  c.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
  SSL_set_fd(c.ssl, fd);
  if (SSL_accept(c.ssl) == 1) c.run(fd);
  SSL_shutdown(c.ssl);
  // The Connection outlives its SSL here; its destructor touches only the nghttp2 session.
  SSL_free(c.ssl);
  ::close(fd);
}

}  // namespace vt::testing
