#pragma once
// A real front from Debian (nginx, Apache httpd, HAProxy, lighttpd, Caddy,
// squid)
// on loopback: one foreground process started from a configuration a test
// writes into a temporary folder, waited for until its ports accept
// connections, and stopped when the test is done. Its logs are files in
// that folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/server.h"
#include "support/spawn.h"

namespace vt::testing {

/// A free TCP port on 127.0.0.1 at the time of the call, below the range
/// the kernel hands out to outgoing connections (32768 on): a front that
/// binds it on every address would otherwise meet a client socket of some
/// other test on it.
inline int freePort() {
  static std::mt19937 pick(std::random_device{}());
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = 20000 + static_cast<int>(pick() % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port from 20000 to 31999");
}

/// Whether something accepts connections on 127.0.0.1:`port`.
inline bool accepting(int port) {
  const int fd = connectFrom("127.0.0.1", port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

class Front {
 public:
  struct Setup {
    std::string exe;                ///< looked up in PATH
    std::vector<std::string> args;  ///< "{dir}" in any stands for the front's folder
    std::vector<int> ports;         ///< waited for
    int stopSignal = SIGTERM;
    std::string output = "output.log";  ///< its standard output and error, in its folder
    std::vector<std::string> env = {};  ///< NAME=value, besides PATH
    /// Its folder open to every user, for a front that, started as root,
    /// goes on as an unprivileged one (squid) and reads and writes there.
    bool openToAll = false;
  };

  /// Writes nothing itself: `files` (name, content) go into the front's
  /// folder first, with "{dir}" in their content replaced by its path.
  Front(const Setup& s, const std::vector<std::pair<std::string, std::string>>& files) : stop_(s.stopSignal) {
    if (!haveCommand(s.exe)) throw std::runtime_error(s.exe + " is not installed (scripts/deps.sh --test installs it)");
    for (const auto& [name, content] : files) dir_.write(name, fill(content));
    if (s.openToAll) {
      std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
      for (const auto& [name, content] : files)
        std::filesystem::permissions(dir_.path() / name, std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write |
                                                            std::filesystem::perms::group_read |
                                                            std::filesystem::perms::others_read);
    }
    Launch l;
    l.exe = s.exe;
    l.searchPath = true;
    for (const auto& a : s.args) l.args.push_back(fill(a));
    l.env = childEnvironment({});
    for (const auto& e : s.env) l.env.push_back(fill(e));
    const std::string out = dir_.str() + "/" + s.output;
    outFd_ = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    l.in = kNullDevice;
    l.out = outFd_;
    l.err = outFd_;
    pid_ = spawnProcess(l);
    output_ = out;
    for (int port : s.ports) {
      for (int i = 0; !accepting(port); ++i) {
        if (i == 1000) throw std::runtime_error(s.exe + " is not listening on port " + std::to_string(port) +
                                                 " after 10 s: " + readFile(output_));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~Front() { stop(); }
  /// Stops it and waits, so that what it buffered of its logs is written.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, stop_);
    reap(pid_);
    pid_ = -1;
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = -1;
  }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  const TempDir& dir() const { return dir_; }
  std::string file(const std::string& name) const { return readFile(dir_.path() / name); }
  std::string output() const { return readFile(output_); }

 private:
  std::string fill(std::string s) const {
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir_.str());
    return s;
  }

  TempDir dir_;
  int stop_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string output_;
};

}  // namespace vt::testing
