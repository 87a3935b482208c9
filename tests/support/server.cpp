/*
 * Plain loopback sockets for tests: helpers that listen, connect, send and read, and two small
 * servers built on them. Each server opens its listening socket in the constructor and accepts on
 * a thread of its own. ConnectProxy finishes one connection before accepting the next, while
 * RawServer gives each connection a thread. Both destructors set stopping_, shut the listening
 * socket down so that a blocked accept returns, and then join.
 */
#include "support/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vt::testing {

// The port in `addr` stays 0 for bind, so the kernel picks a free one; getsockname then writes the
// chosen port back into `addr`.
int listenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("test socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("test socket on 127.0.0.1: ") + std::strerror(err));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Binding with port 0 fixes the source address and leaves the source port to the kernel. The same
// structure is then refilled with the destination.
int connectFrom(const char* from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error return here instead of raising SIGPIPE. A
    // short count is normal, and the loop sends the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string rawExchange(int port, const std::string& bytes) {
  const int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) throw std::runtime_error("rawExchange: cannot connect to port " + std::to_string(port));
  // Bounds each recv separately, so every arriving piece starts the wait anew.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sendAll(fd, bytes);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

ConnectProxy::ConnectProxy() {
  listenFd_ = listenOnLoopback(8, port_);
  thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  thread_.join();
}

namespace {

// Copies bytes both ways until either side closes or fails, or both stay silent for 5 seconds. The
// caller still owns both descriptors.
void pump(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, 5000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      if (::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
    }
  }
}

}  // namespace

void ConnectProxy::serve() {
  while (!stopping_) {
    const int client = ::accept(listenFd_, nullptr, nullptr);
    if (client < 0) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head.push_back(c);
    // "CONNECT host:port HTTP/1.1"
    const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    // For "CONNECT localhost:8443 HTTP/1.1" sp1 is 7 and sp2 is 22, so the target is the 14
    // characters from index 8.
    const std::string method = head.substr(0, sp1), target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      // lastTarget() reads this from the test's thread. It is recorded before the method is
      // checked, so refused requests show up too.
      std::lock_guard<std::mutex> lock(mu_);
      lastTarget_ = target;
    }
    const auto colon = target.rfind(':');
    if (method != "CONNECT" || colon == std::string::npos) {
      const std::string no = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(client, no.data(), no.size());
      ::close(client);
      continue;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // only ever tunnels to this machine
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const std::string bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(client, bad.data(), bad.size());
    } else {
      // Counted before the reply goes out, so a client that has its 200 finds the tunnel in
      // tunnels().
      ++tunnels_;
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (::write(client, ok.data(), ok.size()) == static_cast<ssize_t>(ok.size())) pump(client, upstream);
    }
    ::close(upstream);
    ::close(client);
  }
}

RawServer::RawServer(Behaviour behave) : behave_(std::move(behave)) {
  listenFd_ = listenOnLoopback(16, port_);
  thread_ = std::thread([this] {
    while (!stopping_) {
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      // Only the accept thread adds to connections_; the descriptor is closed here once behave_
      // returns, so a behaviour must not close it itself.
      connections_.emplace_back([this, fd] {
        behave_(fd);
        ::close(fd);
      });
    }
  });
}

RawServer::~RawServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  thread_.join();
  // Safe to walk only after the accept thread has been joined, as nothing can be added then. Each
  // behaviour has to return on its own, or this waits forever.
  for (auto& t : connections_) t.join();
}

// Reads one byte at a time so that a body after the blank line stays in the socket. A peer that
// closes early leaves a partial head.
std::string readRequestHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

}  // namespace vt::testing
