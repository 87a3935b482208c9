#pragma once
// What the service tells its operator. Its log (standard error) gets one
// line for each change to what is served, a publish, a rollback, a failed
// check, a deletion, and for each release it cannot serve, so that a page
// that went missing can be traced to what happened to it. The access log,
// when asked for, gets one line for each request answered, in the common
// log format that log tools read.
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"
#include "devservice/server.h"

namespace vt::dev {

class EventLog {
 public:
  explicit EventLog(std::ostream& out) : out_(out) {}
  /// Writes "vt-devservice: <UTC time> <what>" as one line, whole.
  void note(std::string_view what);

 private:
  std::mutex mu_;
  std::ostream& out_;
};

/// A request's line in the common log format: client address, "-", "-",
/// [local time], the request line as sent (an upload URL's key, its
/// credential, as "key=-") with quotes, backslashes,
/// control and non-ASCII bytes escaped as \", \\ and \xNN (nothing a client
/// sends can start a line of its own or drive a terminal), status, and
/// body bytes ("-" for none). Ends with a line feed.
std::string commonLogLine(const AnsweredRequest& r);

class AccessLog {
 public:
  /// Appends to `where` (made, mode 0640, when missing), or writes to
  /// standard output for "-".
  [[nodiscard]] static Result<std::unique_ptr<AccessLog>> open(const std::string& where);
  /// Writes the request's line with one write; a log that cannot be
  /// written to (a full disk) is said once on `problems` and the service
  /// goes on.
  void record(const AnsweredRequest& r, EventLog& problems);

 private:
  explicit AccessLog(fs::File file, int fd) : file_(std::move(file)), fd_(fd) {}
  fs::File file_;
  int fd_;
  std::mutex mu_;
  bool failing_ = false;
};

}  // namespace vt::dev
