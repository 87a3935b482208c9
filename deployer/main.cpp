// The only code that touches the process: its arguments, standard streams
// (and which are terminals), environment and exit code.
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "deployer/cli.h"
#include "deployer/platform/files.h"

int main(int argc, char** argv) {
  // A closed output pipe must not end the run: write errors are ignored and
  // never change the exit code.
  std::signal(SIGPIPE, SIG_IGN);
  // A file cut while it is read through a mapping is an error of the
  // deploy, not the end of the process.
  vt::fs::guardMappedReads();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vt::Platform platform = vt::realPlatform();
  platform.getenv = [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? "" : v;
  };
  platform.terminals = {::isatty(0) == 1, ::isatty(1) == 1, ::isatty(2) == 1, [] {
                          winsize size{};
                          return ::ioctl(2, TIOCGWINSZ, &size) == 0 ? unsigned{size.ws_col} : 0u;
                        }};
  return vt::run(args, std::cin, std::cout, std::cerr, platform);
}
