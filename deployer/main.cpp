// The only code that touches the process: its arguments, standard streams
// (and which are terminals), environment and exit code.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "deployer/cli.h"
#include "deployer/errors.h"
#include "platform/files.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;
int nullInput = -1;

// Notes the request to stop. Standard input becomes /dev/null as well: a
// read at the prompt that is under way ends with EINTR, and one that is
// about to begin (the signal came between the prompt and the read) ends at
// once, instead of waiting for a line that will never come.
extern "C" void onInterrupt(int) {
  interrupted = 1;
  if (nullInput >= 0) ::dup2(nullInput, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe must not end the run: write errors are ignored and
  // never change the exit code.
  std::signal(SIGPIPE, SIG_IGN);
  // A file cut while it is read through a mapping is an error of the
  // deploy, not the end of the process.
  vt::fs::guardMappedReads();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // At a terminal, Ctrl-C asks the command to stop: it ends what it is
  // doing soon after, says what was published, if anything, and the
  // process then ends by the signal, as the shell expects. Elsewhere SIGINT
  // ends the process at once, as it always did. No SA_RESTART: a read at
  // the prompt returns.
  const bool terminal = ::isatty(2) == 1;
  if (terminal) {
    nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
  }
  vt::Platform platform = vt::realPlatform({}, [] { return interrupted != 0; });
  platform.getenv = [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? "" : v;
  };
  platform.terminals = {::isatty(0) == 1, ::isatty(1) == 1, ::isatty(2) == 1, [] {
                          winsize size{};
                          return ::ioctl(2, TIOCGWINSZ, &size) == 0 ? unsigned{size.ws_col} : 0u;
                        }};
  const int code = vt::run(args, std::cin, std::cout, std::cerr, platform);
  if (code == vt::kExitCancelled && interrupted != 0) {
    std::cout.flush();
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
  return code;
}
