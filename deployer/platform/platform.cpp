/*
 * Fills a Platform with the real HTTP client, a steady clock, a plain uninterrupted sleep and the
 * system's files, leaving the environment and terminals for the caller to set.
 */
#include "deployer/platform/platform.h"

#include <thread>

#include "build_info.h"

namespace vt {

Platform realPlatform(Limits limits) {
  Platform p;
  p.makeClient = [limits](const Getenv& getenv) {
    http::Options o;
    o.timeout = limits.request;
    o.stallLimit = limits.stall;
    o.getenv = getenv;
    o.userAgent = std::string("vt-deploy/") + kVersion;
    return http::newCurlClient(std::move(o));
  };
  p.now = [] { return std::chrono::steady_clock::now(); };
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  p.files = &fs::realFileSystem();
  return p;
}

}  // namespace vt
