#pragma once
// Runs the built programs as processes, with a chosen environment, standard
// input, and standard output and error captured apart.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/server.h"
#include "support/spawn.h"

namespace vt::testing {

/// The vt-deploy the tests run: VT_DEPLOY_UNDER_TEST when it is set (a
/// build of another kind, such as the static one), else this build's.
inline std::string vtDeployBin() {
  const char* other = std::getenv("VT_DEPLOY_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : VT_DEPLOY_BIN;
}

struct ProcResult {
  int code = -1;
  std::string out, err;
};

/// Runs `exe` with `args` in an environment of only `env` (plus PATH),
/// feeds `input` on stdin (closing it afterwards) and waits for the exit.
/// A process still running after `limit` is killed and reported as -1.
inline ProcResult runProcess(const std::string& exe, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const std::string& input = "",
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("runProcess: pipe failed");
  Launch l;
  l.exe = exe;
  l.args = args;
  l.env = childEnvironment(env);
  l.in = in[0];
  l.out = out[1];
  l.err = err[1];
  const pid_t pid = spawnProcess(l);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // A child that exits without reading its input must not kill the tests:
  // SIGPIPE is blocked in this thread while feeding it, and a pending one
  // is taken before the mask is restored.
  sigset_t pipeSignal, oldMask;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &oldMask);
  size_t written = 0;
  if (input.empty()) ::close(in[1]);
  ProcResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool outOpen = true, errOpen = true, inOpen = !input.empty();
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (inOpen) fds[n++] = {in[1], POLLOUT, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, static_cast<nfds_t>(n), 200) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in[1]) {
        const ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w <= 0 || written == input.size()) {
          ::close(in[1]);
          inOpen = false;
        }
        continue;
      }
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      const bool isOut = fds[i].fd == out[0];
      if (got <= 0) {
        (isOut ? outOpen : errOpen) = false;
      } else {
        (isOut ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  if (inOpen) ::close(in[1]);
  const timespec none{0, 0};
  while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {}
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::close(out[0]);
  ::close(err[0]);
  r.code = reap(pid);
  return r;
}

struct MeasuredResult {
  ProcResult proc;
  long peakKiB = -1;  ///< the program's own peak resident set
};

/// runProcess, with the program's peak resident set size. The program is
/// started by a small Python parent through fork and exec and measured with
/// wait4: a child forked straight from this (large) test process would
/// inherit its high-water mark.
/// A memory bound of the program's own times this: under the sanitizers
/// their shadow memory and allocator's redzones come on top.
#ifdef VT_SANITIZED
inline constexpr long kMemoryFactor = 2;
#else
inline constexpr long kMemoryFactor = 1;
#endif

inline MeasuredResult runMeasured(const std::string& exe, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env) {
  TempDir d;
  const std::string report = d.str() + "/peak";
  const char* script =
      "import os, sys\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    try:\n"
      "        os.execv(sys.argv[2], sys.argv[2:])\n"
      "    finally:\n"
      "        os._exit(127)\n"
      "_, status, usage = os.wait4(pid, 0)\n"
      "open(sys.argv[1], 'w').write(str(usage.ru_maxrss))\n"
      "sys.exit(os.waitstatus_to_exitcode(status))\n";
  std::vector<std::string> all = {"-c", script, report, exe};
  all.insert(all.end(), args.begin(), args.end());
  MeasuredResult r;
#ifdef VT_SANITIZED
  // What the program keeps, not what AddressSanitizer's quarantine keeps of
  // what it freed (up to 256 MiB by default).
  auto measuredEnv = env;
  measuredEnv["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  r.proc = runProcess("/usr/bin/python3", all, measuredEnv);
#else
  r.proc = runProcess("/usr/bin/python3", all, env);
#endif
  const std::string peak = readFile(report);
  if (!peak.empty()) r.peakKiB = std::stol(peak);
  return r;
}

/// What `exe` holds once started, before it does any work: its peak at
/// --version. Under an emulator (qemu-user) that is the emulator's own
/// tens of MiB, which a bound on what the program keeps must leave out.
inline long startupPeakKiB(const std::string& exe) {
  static std::map<std::string, long> measured;
  if (const auto it = measured.find(exe); it != measured.end()) return it->second;
  const MeasuredResult r = runMeasured(exe, {"--version"}, {});
  if (r.proc.code != 0 || r.peakKiB <= 0) return -1;
  return measured[exe] = r.peakKiB;
}

/// The bound on what vt-deploy keeps beyond its start-up while it reads
/// a reply, a prompt's answer or an archive that is too large.
inline constexpr long kKeptKiB = 40 * 1024 * kMemoryFactor;

struct DevServiceOptions {
  bool tls = false;
  std::string refuseError, refuseDescription;
  std::vector<std::string> extraArgs;
  /// Shell commands run before the service starts, in the shell that then
  /// becomes it (limits set with ulimit, signals ignored with trap).
  std::string prelude;
  /// The name of its data folder, in a temporary folder of its own.
  std::string dataName = "svc";
  /// The folder that holds the data folder instead (a file system of the
  /// test's own, say).
  std::string dataParent;
};

/// vt-devservice running in the background for one test.
class DevService {
 public:
  DevService() : DevService(DevServiceOptions{}) {}
  explicit DevService(const DevServiceOptions& o) {
    dataName_ = o.dataName;
    root_ = o.dataParent.empty() ? data_.path() : std::filesystem::path(o.dataParent);
    args_ = {"--port", "0", "--data", (root_ / dataName_).string(), "--port-file", data_.str() + "/port"};
    if (o.tls) {
      const auto& pki = TestPKI::get();
      args_.insert(args_.end(), {"--tls-cert", pki.certFile, "--tls-key", pki.keyFile});
      scheme_ = "https";
    }
    if (!o.refuseError.empty()) args_.insert(args_.end(), {"--refuse-exchange", o.refuseError});
    if (!o.refuseDescription.empty()) args_.insert(args_.end(), {"--refuse-description", o.refuseDescription});
    args_.insert(args_.end(), o.extraArgs.begin(), o.extraArgs.end());
    prelude_ = o.prelude;
    start();
  }
  ~DevService() { stop(SIGTERM); }

  /// Stops the service with `signal` (SIGKILL: as a crash would) and waits.
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    reap(pid_);
    pid_ = -1;
    port_ = 0;
  }
  /// Stops it and starts it again on the same data folder with `more`
  /// options besides its own.
  void restartWith(const std::vector<std::string>& more) {
    stop(SIGTERM);
    args_.insert(args_.end(), more.begin(), more.end());
    start();
  }
  /// Starts it again on the same data folder, on a port of its own.
  void start() {
    if (pid_ > 0) return;
    std::error_code ec;
    std::filesystem::remove(data_.path() / "port", ec);
    Launch l;
    l.exe = VT_DEVSERVICE_BIN;
    l.args = args_;
    if (!prelude_.empty()) {
      l.exe = "/bin/bash";
      l.args = {"-c", prelude_ + "; exec \"$0\" \"$@\"", VT_DEVSERVICE_BIN};
      l.args.insert(l.args.end(), args_.begin(), args_.end());
    }
    l.inheritEnvironment = true;
    l.in = kNullDevice;
    l.out = kNullDevice;
    pid_ = spawnProcess(l);
    for (int i = 0; i < 400 && port_ == 0; ++i) {
      const std::string p = readFile(data_.path() / "port");
      if (!p.empty() && p.back() == '\n') port_ = std::stoi(p);
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (port_ == 0) throw std::runtime_error("vt-devservice did not start within 10 s");
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::filesystem::path dataDir() const { return root_ / dataName_; }
  /// The service's peak resident set so far, from the kernel (KiB).
  long peakKiB() const {
    const std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
  }
  /// The service's resident set now, from the kernel (KiB).
  long residentKiB() const {
    const std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
  }
  /// The CPU time the service has used so far, user and system, in seconds.
  double cpuSeconds() const {
    const std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
      if (i >= 14) ticks += std::stod(f);  // utime and stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return base() + "/v1/releases"; }
  /// Where the service says `site`'s `path` is live: the site's own origin.
  std::string siteURL(const std::string& site, const std::string& path = "/") const {
    return "http://" + site + ".localhost:" + std::to_string(port_) + path;
  }
  /// A deploy token for `site` (and app id `app`) that names `claimed` as
  /// its endpoint (this service's own by default).
  std::string token(const std::string& site, const std::string& app = "", const std::string& claimed = "") const {
    std::vector<std::string> args = {"token", "--data", dataDir().string(), "--site", site, "--endpoint",
                                     claimed.empty() ? endpoint() : claimed};
    if (!app.empty()) args.insert(args.end(), {"--app", app});
    auto r = runProcess(VT_DEVSERVICE_BIN, args, {});
    if (r.code != 0 || r.out.empty() || r.out.back() != '\n')
      throw std::runtime_error("vt-devservice token failed (" + std::to_string(r.code) + "): " + r.err);
    return r.out.substr(0, r.out.size() - 1);
  }

 private:
  TempDir data_;
  std::filesystem::path root_;
  std::vector<std::string> args_;
  std::string prelude_;
  std::string dataName_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string scheme_ = "http";
};

}  // namespace vt::testing
