#pragma once
// Receiving a release's archive: the upload is admitted only on its
// release's own upload URL and within the bounds below, written into a file
// of its own as it arrives, then checked and indexed and moved into the
// release's folder to be served from.
#include <cstdint>
#include <mutex>
#include <string>

#include "devservice/datadir.h"
#include "devservice/logs.h"
#include "devservice/retention.h"
#include "devservice/server.h"
#include "devservice/store.h"

namespace vt::dev {

/// The largest upload.
inline constexpr uint64_t kMaxUpload = uint64_t{2} << 30;

/// Whether `e` says the disk (or the quota) is full.
bool outOfSpace(const Error& e);
/// Flushes release `id`'s files and folder, and the folder of releases, to
/// the disk.
[[nodiscard]] Status syncRelease(const DataDir& dir, const std::string& id);

class Uploads {
 public:
  /// At most `atOnce` uploads are received and checked at once.
  Uploads(Store& store, Retention& retention, const DataDir& dir, EventLog& events, int atOnce);

  /// Begins the upload of release `id`, or refuses it: a bad upload URL, a
  /// release that has had its upload, too large a body, too many at once.
  /// Whatever then happens, the release ends ready or failed, nothing of a
  /// failed one is left, and the slot is freed, also when the client goes
  /// away mid-way.
  Begin receive(const HttpRequest& req, const std::string& id);

 private:
  class Receiver;
  void done();

  Store& store_;
  Retention& retention_;
  const DataDir& dir_;
  EventLog& events_;
  const int atOnce_;
  std::mutex mu_;
  int active_ = 0;
};

}  // namespace vt::dev
