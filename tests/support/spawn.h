#pragma once
// Starts a program from the multi-threaded test process. Everything the
// child needs (arguments, environment, where its streams go) is built before
// it exists and handed to posix_spawn, so the child never allocates: a child
// forked while another thread holds an allocator lock (AddressSanitizer's
// allocator has no fork handlers) would wait for it forever before exec.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vt::testing {

struct Launch {
  std::string exe;
  std::vector<std::string> args;  ///< after argv[0], which is `exe`
  /// The whole environment of the child (PATH included when wanted); when
  /// `inheritEnvironment` is set, this process's own instead.
  std::vector<std::string> env;
  bool inheritEnvironment = false;
  bool searchPath = false;  ///< `exe` is a command name looked up in PATH
  /// Descriptors that become the child's 0, 1 and 2; -1 leaves the test's
  /// own, kNullDevice gives it /dev/null.
  int in = -1, out = -1, err = -1;
  bool defaultPipeSignal = false;  ///< SIGPIPE as a shell would leave it, not as the test process has it
};

inline constexpr int kNullDevice = -2;

/// The minimal PATH the test children run with, plus `env` as NAME=value.
inline std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> all = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const auto& [k, v] : env) all.push_back(k + "=" + v);
  return all;
}

/// The argument vector for `exe` and `args`, pointing into them.
inline std::vector<char*> argvFor(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

/// The environment vector of `env` (NAME=value each), pointing into it.
inline std::vector<char*> envpFor(const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

/// Waits for `pid` to end and gives its exit code, or -1 when a signal
/// ended it.
inline int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Starts `l` and gives its pid; throws when it cannot be started.
inline pid_t spawnProcess(const Launch& l) {
  std::vector<char*> argv = argvFor(l.exe, l.args);
  std::vector<char*> envp = envpFor(l.env);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  const int fds[3] = {l.in, l.out, l.err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] == kNullDevice) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
    else if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&actions, fds[target], target);
  }
  if (l.defaultPipeSignal) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipeSignal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  char** childEnv = l.inheritEnvironment ? environ : envp.data();
  const int rc = l.searchPath ? ::posix_spawnp(&pid, l.exe.c_str(), &actions, &attr, argv.data(), childEnv)
                              : ::posix_spawn(&pid, l.exe.c_str(), &actions, &attr, argv.data(), childEnv);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + l.exe + ": " + std::strerror(rc));
  return pid;
}

}  // namespace vt::testing
