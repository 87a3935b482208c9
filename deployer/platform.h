#pragma once
// Every door from a command to the outside world, handed down from main:
// the environment, the HTTP client, the clock and the pause, the file
// system, and which standard streams a person is looking at. A test builds
// one with the doors it wants.
#include <chrono>
#include <functional>
#include <memory>

#include "deployer/env.h"
#include "platform/files.h"
#include "deployer/http.h"

namespace vt {

/// Which standard streams are terminals. main asks the system; a test says.
struct Terminals {
  bool in = false, out = false, err = false;
  /// The width in columns of the terminal stderr is on, asked again each
  /// time (a person may resize it); 0 when it is not known.
  std::function<unsigned()> errWidth = {};
};

struct Platform {
  /// The environment: "" for a variable that is not set. Empty until set.
  Getenv getenv;
  /// Makes the command's HTTP client, reading its proxy and certificate
  /// settings through `getenv`.
  std::function<std::unique_ptr<http::Client>(const Getenv&)> makeClient;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  /// The paths a command reads: the folder it packs or the .zip it sends.
  fs::FileSystem* files = nullptr;
  Terminals terminals;
  /// Whether the person at the terminal asked the command to stop (Ctrl-C).
  /// Work that waits or moves data asks it often and stops soon after;
  /// unset: never.
  std::function<bool()> cancelled;
};

/// The network's time limits: each request's total time, and how long an
/// upload may go without moving a byte. A test may lower them.
struct Limits {
  std::chrono::milliseconds request{60000};
  std::chrono::milliseconds stall{60000};
};

/// The real platform: libcurl with `limits`, the system clock, a real pause
/// and the operating system's file system. main gives it the process's
/// environment and says which streams are terminals. Given `cancelled`,
/// transfers and pauses end soon after it turns true.
Platform realPlatform(Limits limits = {}, std::function<bool()> cancelled = {});

}  // namespace vt
