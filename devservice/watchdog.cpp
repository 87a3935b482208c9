#include "devservice/watchdog.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace vt::dev {

void Watchdog::start() { thread_ = std::thread([this] { watch(); }); }

void Watchdog::stop() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    // A suspended connection must be resumed before the server stops.
    wake_.wait(lock, [this] { return finishing_ == 0; });
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Connection* Watchdog::opened(int fd) {
  auto* c = new Connection;
  c->fd = fd;
  std::lock_guard<std::mutex> lock(mu_);
  connections_.insert(c);
  return c;
}

void Watchdog::closed(Connection* c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections_.erase(c);
  }
  delete c;
}

void Watchdog::enter(Connection* c, Connection::Phase phase) {
  std::lock_guard<std::mutex> lock(mu_);
  if (c != nullptr) c->enter(phase);
}

bool Watchdog::takeReplyFd(Connection* c) {
  if (replyFds_.load() >= replyFdBudget_) return false;
  ++replyFds_;
  std::lock_guard<std::mutex> lock(mu_);
  if (c != nullptr) c->holdsReplyFd = true;
  return true;
}

void Watchdog::replyDone(Connection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (c == nullptr) return;
  if (c->holdsReplyFd) --replyFds_;
  c->holdsReplyFd = false;
  c->enter(Connection::Phase::headers);
}

void Watchdog::asideBegun() {
  std::lock_guard<std::mutex> lock(mu_);
  ++finishing_;
}

void Watchdog::asideEnded() {
  std::lock_guard<std::mutex> lock(mu_);
  --finishing_;
  wake_.notify_all();
}

namespace {

// Whether bytes the client sent wait in the socket, not yet read.
bool unread(int fd) {
  int waiting = 0;
  return ::ioctl(fd, SIOCINQ, &waiting) == 0 && waiting > 0;
}

}  // namespace

// Cuts the connections that wait too long for what the client owes: a
// request's headers (a client trickling a header line now and then holds
// a connection no longer than that, however slowly it goes on), a small
// body, or an upload's bytes at the least rate. With too many open, those
// waiting longest for a request or its body go first.
void Watchdog::watch() {
  constexpr auto kTick = std::chrono::milliseconds(250);
  // Longer than this between two looks, this service did not run (the
  // process was stopped, or the machine gave it no core): that time is no
  // client's delay, and every deadline moves by it.
  constexpr auto kStalled = std::chrono::seconds(1);
  std::unique_lock<std::mutex> lock(mu_);
  auto looked = Clock::now();
  while (!stopping_) {
    wake_.wait_for(lock, kTick);
    const auto now = Clock::now();
    if (const auto lost = now - looked - kTick; lost > kStalled) {
      for (Connection* c : connections_) {
        c->since += lost;
        c->queuedSince += lost;
      }
    }
    looked = now;
    const ServerLimits& l = limits_;
    std::vector<Connection*> waiting;
    size_t open = 0;
    for (Connection* c : connections_) {
      if (c->cut) continue;
      ++open;
      const auto waited = now - c->since;
      bool late = false;
      switch (c->phase) {
        case Connection::Phase::headers:
          // A request the client has sent but this service has not read
          // yet (it was paused, or busy elsewhere) is not the client's
          // delay: only a client that owes bytes is late.
          late = waited >= l.headers && !unread(c->fd);
          break;
        case Connection::Phase::body: late = waited >= l.body; break;
        case Connection::Phase::bulk:
          if (waited >= l.bulkWindow) {
            late = c->received.load() - c->windowStart < l.bulkBytes;
            c->enter(Connection::Phase::bulk);
          }
          break;
        case Connection::Phase::answering: {
          // A reply whose client takes nothing: the bytes waiting in the
          // socket stay as they are.
          int queued = 0;
          if (::ioctl(c->fd, SIOCOUTQ, &queued) != 0 || queued == 0 || queued != c->queued) {
            c->queued = queued;
            c->queuedSince = now;
          }
          break;
        }
      }
      if (late) {
        cut(*c);
      } else if (c->phase == Connection::Phase::headers || c->phase == Connection::Phase::body) {
        if (waited >= l.shedAfter) waiting.push_back(c);
      } else if (c->phase == Connection::Phase::answering && c->queued > 0 && now - c->queuedSince >= l.stalledAfter) {
        waiting.push_back(c);
      }
    }
    open -= std::count_if(waiting.begin(), waiting.end(), [](const Connection* c) { return c->cut; });
    if (open < l.pressure) continue;
    // Longest waiting first: for a stalled reply, since it stalled.
    const auto waitingSince = [](const Connection* c) {
      return c->phase == Connection::Phase::answering ? c->queuedSince : c->since;
    };
    std::sort(waiting.begin(), waiting.end(),
              [&](const Connection* a, const Connection* b) { return waitingSince(a) < waitingSince(b); });
    for (Connection* c : waiting) {
      if (open < l.pressure) break;
      cut(*c);
      --open;
    }
  }
}

void Watchdog::cut(Connection& c) {
  ::shutdown(c.fd, SHUT_RDWR);
  c.cut = true;
}


}  // namespace vt::dev
