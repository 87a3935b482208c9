#include "devservice/retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "deployer/platform/text.h"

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
  // Nothing is being uploaded now; release folders the records do not
  // know (a crash between the two) go too.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.uploads(), ec)) removeTree(e.path());
  const auto known = store.releaseIds();
  for (const auto& e : std::filesystem::directory_iterator(dir.releases(), ec))
    if (std::find(known.begin(), known.end(), e.path().filename().string()) == known.end()) removeTree(e.path());
  for (const std::string& id : *interrupted) removeTree(dir.release(id));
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

void Retention::pruneLater(const std::string& appId) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    toPrune_.push_back(appId);
  }
  wake_.notify_one();
}

void Retention::run() {
  // Releases never uploaded are looked for twice per lifetime, and at
  // least once a minute.
  const auto sweepEvery = std::clamp<std::chrono::seconds>(unusedLifetime_ / 2, std::chrono::seconds(1),
                                                           std::chrono::seconds(60));
  auto nextSweep = std::chrono::steady_clock::now() + sweepEvery;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait_until(lock, nextSweep, [this] { return stopping_ || !toRemove_.empty() || !toPrune_.empty(); });
    if (!stopping_ && std::chrono::steady_clock::now() >= nextSweep) {
      nextSweep = std::chrono::steady_clock::now() + sweepEvery;
      lock.unlock();
      const auto cutoff = std::chrono::system_clock::now() - unusedLifetime_;
      (void)store_.forgetUnused(std::chrono::system_clock::to_time_t(cutoff));
      lock.lock();
      continue;
    }
    if (!toPrune_.empty()) {
      const std::string app = toPrune_.front();
      toPrune_.pop_front();
      lock.unlock();
      if (auto ids = store_.prune(app, kept_)) removeLater(*ids);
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
