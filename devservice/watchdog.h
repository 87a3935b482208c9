#pragma once
// The stand-in server's watchdog: every open connection, what each waits
// for, and a thread that cuts those that wait too long for what their
// client owes, or, with too many open, those waiting longest. Also counts
// the replies that hold a descriptor of their own, and the bodies being
// finished aside, which must end before the server stops.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "devservice/server.h"

namespace vt::dev {

using Clock = std::chrono::steady_clock;

// One TCP connection, as the watchdog sees it.
struct Connection {
  // What the connection waits for: a request's headers, a small body, an
  // upload, or nothing of the client (its answer is being made or sent).
  enum class Phase { headers, body, bulk, answering };
  int fd = -1;
  Phase phase = Phase::headers;
  Clock::time_point since = Clock::now();  // when the phase began
  // While answering: bytes waiting in the socket's send queue when last
  // looked at, and since when that has not changed.
  int queued = 0;
  Clock::time_point queuedSince = Clock::now();
  bool holdsReplyFd = false;  // its reply holds a descriptor of its own
  bool sendBufferSet = false;  // its send buffer was sized for sendfile (the lane's own)
  std::atomic<uint64_t> received{0};       // an upload's bytes so far
  uint64_t windowStart = 0;                // ... when its window began
  bool cut = false;

  void enter(Phase p) {
    phase = p;
    since = Clock::now();
    windowStart = received.load();
  }
};

class Watchdog {
 public:
  /// Watches with `limits`; replies may hold at most `replyFdBudget`
  /// descriptors of their own.
  Watchdog(const ServerLimits& limits, unsigned replyFdBudget) : limits_(limits), replyFdBudget_(replyFdBudget) {}
  ~Watchdog() { stop(); }
  void start();
  /// Waits for the bodies being finished aside, then stops watching.
  void stop();

  /// A connection opened on socket `fd`, and the same closed.
  Connection* opened(int fd);
  void closed(Connection* c);
  /// `c` now waits for `phase` (null: a connection no longer known).
  void enter(Connection* c, Connection::Phase phase);

  /// Takes a descriptor of the budget for the reply on `c`; false when it
  /// is spent.
  bool takeReplyFd(Connection* c);
  /// The reply on `c` is done with: its descriptor, if it held one, is
  /// closed with it, and the connection waits for a request again.
  void replyDone(Connection* c);

  /// A body is being finished aside, and is done.
  void asideBegun();
  void asideEnded();

 private:
  void watch();
  static void cut(Connection& c);

  const ServerLimits limits_;
  const unsigned replyFdBudget_;
  std::mutex mu_;
  std::set<Connection*> connections_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  unsigned finishing_ = 0;  // bulk bodies being finished aside
  std::atomic<unsigned> replyFds_{0};
};

}  // namespace vt::dev
