#pragma once
// What the stand-in removes, and when: the files of releases that go
// (deleted with their app, pruned, failed), old releases beyond what each
// app keeps, releases made but never uploaded, and, at start, whatever a
// stop or a crash left half done. Which releases go is decided in the
// request that made them surplus; removing their files runs on a thread
// of its own, off every request's path.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "devservice/caches.h"
#include "devservice/datadir.h"
#include "devservice/store.h"

namespace vt::dev {

class Retention {
 public:
  /// Clears what a stop or crash left half done: releases that were being
  /// received or extracted are failed and their files removed, uploads in
  /// progress go, and so do release folders no record owns.
  [[nodiscard]] static Status recover(Store& store, const DataDir& dir);

  /// Keeps `kept` releases per app besides the live one, and forgets
  /// releases never uploaded `unusedLifetime` after they were made.
  Retention(Store& store, Caches& caches, const DataDir& dir, size_t kept, std::chrono::seconds unusedLifetime);
  ~Retention();
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  /// The releases' files go, and what is kept of them in memory.
  void removeLater(std::vector<std::string> ids);
  /// The app's finished releases beyond what it keeps go: their records
  /// at once, so that which ones go follows the order of the requests
  /// that finished and published them, and their files later.
  void prune(const std::string& appId);

 private:
  void run();

  Store& store_;
  Caches& caches_;
  const DataDir& dir_;
  size_t kept_;
  std::chrono::seconds unusedLifetime_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> toRemove_;  // release ids
  bool stopping_ = false;
  std::thread thread_;
};

/// Removes a file or a folder and all it holds; nothing when it is gone.
void removeTree(const std::string& path);

}  // namespace vt::dev
