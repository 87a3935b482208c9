#include "devservice/mhdreply.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "platform/files.h"
#include "platform/url.h"

namespace vt::dev {
namespace {

// A body producer's pieces, as the library asks for them.
ssize_t producePiece(void* cls, uint64_t, char* buf, size_t max) {
  try {
    auto got = (*static_cast<BodyProducer*>(cls))(buf, max);
    if (!got) return MHD_CONTENT_READER_END_WITH_ERROR;
    return *got == 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(*got);
  } catch (...) {
    return MHD_CONTENT_READER_END_WITH_ERROR;  // the reply cannot be finished: the connection is cut
  }
}

// Whether the peer of socket `fd` is on this machine.
bool peerIsLocal(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (peer.ss_family == AF_INET)
    return url::isLoopbackAddress(
        reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr), 4);
  return peer.ss_family == AF_INET6 &&
         url::isLoopbackAddress(reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr.s6_addr, 16);
}

// Bodies sent with sendfile to a client on this machine go through a send
// buffer of kLocalSendBuffer (the kernel doubles it) instead of one the
// kernel grows to megabytes. Nothing is on the way to cover: the client
// takes in whatever is queued as fast as it reads. With the grown buffer,
// 64 connections of one client thread took a 5.7 MB file at 380 to 440
// requests/s (nginx, with sendfile and the same grown buffers, 460 to
// 500); with this one, at 840 to 1,060, the p99 within the spread of
// nginx's (166 to 248 ms against 180 to 233).
// Bodies copied out of memory lose a little by it, so they are left the
// kernel's; so are clients elsewhere, for whom a buffer this small would
// be the limit over a link with any delay.
constexpr int kLocalSendBuffer = 256 << 10;

void sizeSendBufferForSendfile(Connection* connection) {
  if (connection == nullptr || connection->fd < 0 || connection->sendBufferSet) return;
  connection->sendBufferSet = true;
  if (peerIsLocal(connection->fd))
    ::setsockopt(connection->fd, SOL_SOCKET, SO_SNDBUF, &kLocalSendBuffer, sizeof kLocalSendBuffer);
}

// A file's bytes for a reply: with sendfile, through a descriptor of its
// own, while the budget allows; else read through the owner's.
MHD_Response* fileResponse(HttpResponse& response, Watchdog& watchdog, Connection* connection) {
  if (watchdog.takeReplyFd(connection)) {
    sizeSendBufferForSendfile(connection);
    const int own = ::fcntl(response.fileFd, F_DUPFD_CLOEXEC, 0);
    MHD_Response* r =
        own >= 0 ? MHD_create_response_from_fd_at_offset64(response.length, own, response.offset) : nullptr;
    if (r != nullptr) return r;
    if (own >= 0) ::close(own);
    // Given back when the request completes; read through the owner's
    // descriptor meanwhile.
  }
  struct Reading {
    int fd;
    uint64_t offset;
    std::shared_ptr<const void> owner;
  };
  auto* reading = new Reading{response.fileFd, response.offset, std::move(response.fileOwner)};
  MHD_Response* r = MHD_create_response_from_callback(
      response.length, 64 * 1024,
      [](void* cls, uint64_t pos, char* buf, size_t max) -> ssize_t {
        const auto* f = static_cast<Reading*>(cls);
        const auto n = fs::readFullAt(f->fd, buf, max, f->offset + pos, "a reply's file", true);
        return n && *n > 0 ? static_cast<ssize_t>(*n) : MHD_CONTENT_READER_END_WITH_ERROR;
      },
      reading, [](void* cls) { delete static_cast<Reading*>(cls); });
  if (r == nullptr) delete reading;
  return r;
}

// A 304 says no length, or the length the 200 would have had (RFC 9110,
// section 8.6). This library says the length of the reply it is given,
// "0" for an empty one; a reply of no stated length it would send in
// chunks, unless it answers as an HTTP/1.0 server, which ends such a
// reply by closing the connection. So a 304 is sent that way: no
// Content-Length, no body, "Connection: close". Every client reads that
// right; some read a 304 that states the full length as having a body.
MHD_Response* notModified() {
  MHD_Response* r = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, 1024, [](void*, uint64_t, char*, size_t) -> ssize_t { return MHD_CONTENT_READER_END_OF_STREAM; },
      nullptr, nullptr);
  if (r != nullptr) MHD_set_response_options(r, MHD_RF_HTTP_1_0_SERVER, MHD_RO_END);
  return r;
}

}  // namespace

MHD_Response* replyFor(HttpResponse& response, Watchdog& watchdog, Connection* connection) {
  if (response.status == 304) return notModified();
  if (response.fileFd >= 0) return fileResponse(response, watchdog, connection);
  if (response.shared) {
    auto* keep = new std::shared_ptr<const SharedBytes>(std::move(response.shared));
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        static_cast<size_t>(response.length), (*keep)->data.get() + response.offset,
        [](void* cls) { delete static_cast<std::shared_ptr<const SharedBytes>*>(cls); }, keep);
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

}  // namespace vt::dev
