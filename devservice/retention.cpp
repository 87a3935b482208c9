#include "devservice/retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <set>

#include "platform/text.h"

namespace vt::dev {

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Status Retention::recover(Store& store, const DataDir& dir) {
  for (const std::string& sub : {dir.releases(), dir.uploads()}) {
    if (::mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST)
      return failed(plainError(text::cat("create ", sub, ": ", text::errnoText(errno))));
  }
  auto interrupted = store.recover();
  if (!interrupted) return failed(interrupted.error());
  // Nothing is being uploaded now: what was half received goes.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.uploads(), ec)) removeTree(e.path());
  for (const std::string& id : *interrupted) removeTree(dir.release(id));
  // A release folder the records do not know (a crash between the two, or
  // records lost or replaced) may be all that is left of a published
  // site: it is set aside, never deleted, and named for the operator. When
  // the records cannot be read at all, the service does not start.
  auto known = store.releaseIds();
  if (!known) return failed(known.error());
  const std::set<std::string> ids(known->begin(), known->end());
  for (const auto& e : std::filesystem::directory_iterator(dir.releases(), ec)) {
    const std::string name = e.path().filename().string();
    if (ids.count(name) != 0) continue;
    if (::mkdir(dir.orphans().c_str(), 0700) != 0 && errno != EEXIST)
      return failed(plainError(text::cat("create ", dir.orphans(), ": ", text::errnoText(errno))));
    std::string aside = dir.orphans() + "/" + name;
    for (int n = 2; std::filesystem::exists(aside, ec); ++n) aside = text::cat(dir.orphans(), "/", name, ".", n);
    if (::rename(e.path().c_str(), aside.c_str()) != 0)
      return failed(plainError(text::cat("set aside ", e.path().string(), ": ", text::errnoText(errno))));
    std::cerr << text::cat("vt-devservice: the release folder ", name, " has no record; set aside in ", aside, "\n")
              << std::flush;
  }
  return {};
}

Retention::Retention(Store& store, Caches& caches, const DataDir& dir, size_t kept,
                     std::chrono::seconds unusedLifetime)
    : store_(store), caches_(caches), dir_(dir), kept_(kept), unusedLifetime_(unusedLifetime) {
  thread_ = std::thread([this] { run(); });
}

Retention::~Retention() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Retention::removeLater(std::vector<std::string> ids) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    toRemove_.insert(toRemove_.end(), ids.begin(), ids.end());
  }
  wake_.notify_one();
}

void Retention::prune(const std::string& appId) {
  if (auto ids = store_.prune(appId, kept_); ids && !ids->empty()) removeLater(*ids);
}

void Retention::run() {
  // Releases never uploaded are looked for twice per lifetime, and at
  // least once a minute.
  const auto sweepEvery = std::clamp<std::chrono::seconds>(unusedLifetime_ / 2, std::chrono::seconds(1),
                                                           std::chrono::seconds(60));
  auto nextSweep = std::chrono::steady_clock::now() + sweepEvery;
  // The write-ahead log is folded into the database file this often, so
  // that the records do not hang on a log that grows without end.
  constexpr std::chrono::seconds kCheckpointEvery{60};
  auto nextCheckpoint = std::chrono::steady_clock::now() + kCheckpointEvery;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait_until(lock, std::min(nextSweep, nextCheckpoint),
                     [this] { return stopping_ || !toRemove_.empty(); });
    if (!stopping_ && std::chrono::steady_clock::now() >= nextCheckpoint) {
      nextCheckpoint = std::chrono::steady_clock::now() + kCheckpointEvery;
      lock.unlock();
      (void)store_.checkpoint();
      lock.lock();
      continue;
    }
    if (!stopping_ && std::chrono::steady_clock::now() >= nextSweep) {
      nextSweep = std::chrono::steady_clock::now() + sweepEvery;
      lock.unlock();
      const auto cutoff = std::chrono::system_clock::now() - unusedLifetime_;
      (void)store_.forgetUnused(std::chrono::system_clock::to_time_t(cutoff));
      lock.lock();
      continue;
    }
    if (!toRemove_.empty()) {
      const std::string id = toRemove_.front();
      toRemove_.pop_front();
      lock.unlock();
      caches_.forgetRelease(id);
      removeTree(dir_.release(id));
      lock.lock();
      continue;
    }
    if (stopping_) return;
  }
}

}  // namespace vt::dev
