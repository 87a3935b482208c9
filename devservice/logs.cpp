/*
 * Formats and writes the service's two logs. EventLog stamps and writes operator messages;
 * AccessLog turns each answered request into a line through commonLogLine, which hides upload keys
 * and escapes the client's bytes. Each log has its own lock, and AccessLog reports its write
 * trouble through the EventLog passed to it.
 */
#include "devservice/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text.h"

namespace vt::dev {
namespace {

// `s` as a common-log-format field holds it: printable ASCII as it is,
// the quote and backslash escaped, every other byte as \xNN.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : s) {
    // Without the unsigned type, a byte such as 0xC3 could be negative where char is signed, and
    // the shift would index outside kHex. A line feed comes out as \x0a.
    const auto b = static_cast<unsigned char>(ch);
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (b < 0x20 || b >= 0x7F) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// The request target without the secrets it may carry: an upload URL's
// key is its credential, and is logged as "key=-".
std::string withoutSecrets(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  // "/up?id=7&key=abc&x=1" becomes "/up?id=7&key=-&x=1". The `first` test lets a bare "?" at the
  // end go through one round with an empty parameter.
  for (bool first = true; !query.empty() || first; first = false) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    out += text::hasPrefix(param, "key=") ? std::string_view("key=-") : param;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

void EventLog::note(std::string_view what) {
  const time_t now = std::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Control characters are escaped before the line feed is added, so text in `what` cannot break
  // the line in two.
  const std::string line = text::cat("vt-devservice: ", stamp, " ", text::escapeControls(what), "\n");
  std::lock_guard<std::mutex> lock(mu_);
  out_ << line << std::flush;
}

std::string commonLogLine(const AnsweredRequest& r) {
  tm local{};
  localtime_r(&r.when, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "[%d/%b/%Y:%H:%M:%S %z]", &local);
  std::string line;
  appendEscaped(line, r.client.empty() ? "-" : r.client);
  line += text::cat(" - - ", stamp, " \"");
  // The key is taken out before escaping, and the whole request line is escaped in one go, so a
  // quote in the target cannot close the quoted field.
  appendEscaped(line, text::cat(r.method, " ", withoutSecrets(r.target), " ", r.version));
  line += text::cat("\" ", r.status, " ", r.bytes == 0 ? std::string("-") : std::to_string(r.bytes), "\n");
  return line;
}

Result<std::unique_ptr<AccessLog>> AccessLog::open(const std::string& where) {
  if (where == "-") return std::unique_ptr<AccessLog>(new AccessLog(fs::File(), STDOUT_FILENO));
  // O_APPEND puts each write at the file's current end, even if something else has added to it or
  // cut it short. O_NOCTTY keeps a terminal given as `where` from becoming the controlling one.
  fs::File f(::open(where.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640));
  if (!f) return failed(plainError(text::cat("cannot open the access log ", where, ": ", text::errnoText(errno))));
  // Read before the move, as the order in which the constructor's arguments are evaluated is not
  // fixed.
  const int fd = f.fd();
  return std::unique_ptr<AccessLog>(new AccessLog(std::move(f), fd));
}

// Problems are noted only when failing_ changes: three failed writes and then a good one give two
// notes. note() is called with this log's lock held, which cannot deadlock, because note() takes
// only the event log's own.
void AccessLog::record(const AnsweredRequest& r, EventLog& problems) {
  const std::string line = commonLogLine(r);
  std::lock_guard<std::mutex> lock(mu_);
  // One write for one line: lines of requests answered at once never mix.
  const auto wrote = fs::writeAll(fd_, line.data(), line.size(), "the access log");
  if (wrote && failing_) {
    failing_ = false;
    problems.note("the access log is written to again");
  } else if (!wrote && !failing_) {
    failing_ = true;
    problems.note(wrote.error().text() + "; requests go unlogged until it can be written to");
  }
}

}  // namespace vt::dev
