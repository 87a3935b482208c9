#pragma once
// Runs a built program with a pseudo-terminal as some of its standard
// streams, the way a person at a console runs it; the others are pipes read
// apart, as a pipeline would.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/spawn.h"

namespace vt::testing {

struct TerminalStreams {
  bool in = true, out = true, err = true;
  unsigned short columns = 80;  ///< the terminal's width
};

struct TerminalRun {
  int code = -1;
  int signal = 0;  ///< the signal that ended it, if one did (code is then -1)
  std::string screen;  ///< every byte written to the terminal (a line feed reads "\r\n" there)
  std::string out, err;  ///< what went to the streams that were pipes
};

/// Runs `exe` with `args` in an environment of only `env` (plus PATH, and
/// TERM=xterm unless `env` names one) on a pseudo-terminal of 24 rows (and
/// `tty.columns` columns) for the streams `tty` names. `typed` is typed at the terminal, as keys are,
/// at once or, given `typeWhen`, once the program has written that text
/// (to the terminal or to a stream that is a pipe); a standard input that
/// is not the terminal is empty. A run still going after `limit` is killed
/// and reported as -1.
inline TerminalRun runInTerminal(const std::string& exe, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, TerminalStreams tty,
                                 const std::string& typed = "", std::chrono::seconds limit = std::chrono::seconds(60),
                                 const std::string& typeWhen = "") {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("runInTerminal: pipe failed");
  winsize size{};
  size.ws_row = 24;
  size.ws_col = tty.columns;
  // Everything the child needs is built before the fork: the child of a
  // multi-threaded process may only make system calls until it execs.
  auto withTerm = env;
  withTerm.emplace("TERM", "xterm");  // unless the caller names one
  const std::vector<std::string> envStrings = childEnvironment(withTerm);
  std::vector<char*> argv = argvFor(exe, args);
  std::vector<char*> envp = envpFor(envStrings);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("runInTerminal: forkpty failed");
  if (pid == 0) {
    if (!tty.in) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    if (!tty.out) ::dup2(out[1], 1);
    if (!tty.err) ::dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    ::execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  bool toType = !typed.empty();
  const auto type = [&] {
    toType = false;
    if (::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
      throw std::runtime_error("runInTerminal: cannot type at the terminal");
  };
  if (toType && typeWhen.empty()) type();
  TerminalRun r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool screenOpen = true, outOpen = true, errOpen = true;
  while (screenOpen || outOpen || errOpen) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (screenOpen) fds[n++] = {master, POLLIN, 0};
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), 200) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == master ? r.screen : fds[i].fd == out[0] ? r.out : r.err;
      bool& open = fds[i].fd == master ? screenOpen : fds[i].fd == out[0] ? outOpen : errOpen;
      // The terminal reads EIO once the program and its children are gone.
      if (got <= 0) open = false;
      else sink.append(buf, static_cast<size_t>(got));
    }
    if (toType && (r.screen.find(typeWhen) != std::string::npos || r.err.find(typeWhen) != std::string::npos ||
                   r.out.find(typeWhen) != std::string::npos))
      type();
  }
  ::close(master);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

}  // namespace vt::testing
