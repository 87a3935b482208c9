/*
 * Wires the real HTTP client, clock, pause and file system into a Platform, and shares one
 * cancellation test among the client, the pause and the command.
 */
#include "deployer/platform.h"

#include <thread>

#include "build_info.h"

namespace vt {

Platform realPlatform(Limits limits, std::function<bool()> cancelled) {
  Platform p;
  p.makeClient = [limits, cancelled](const Getenv& getenv) {
    http::Options o;
    o.timeout = limits.request;
    o.stallLimit = limits.stall;
    o.getenv = getenv;
    o.userAgent = std::string("vt-deploy/") + kVersion;
    o.cancelled = cancelled;
    return http::newCurlClient(std::move(o));
  };
  p.now = [] { return std::chrono::steady_clock::now(); };
  // A pause that a cancellation cuts short, a tenth of a second at most
  // after it.
  p.sleep = [cancelled](std::chrono::milliseconds d) {
    constexpr std::chrono::milliseconds kSlice{100};
    const auto until = std::chrono::steady_clock::now() + d;
    // A pause of 250 ms sleeps 100, 100 and 50 ms, testing for cancellation before each slice.
    for (auto now = std::chrono::steady_clock::now(); now < until && !(cancelled && cancelled());
         now = std::chrono::steady_clock::now())
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
  };
  // Moved only here, after both closures above have taken their copies.
  p.cancelled = std::move(cancelled);
  p.files = &fs::realFileSystem();
  return p;
}

}  // namespace vt
