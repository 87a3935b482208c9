#include "devservice/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/files.h"
#include "platform/text.h"
#include "devservice/archive.h"
#include "devservice/releasefiles.h"
#include "devservice/tokens.h"

namespace vt::dev {

bool outOfSpace(const Error& e) {
  const std::string why = text::toLower(e.text());
  for (const char* sign : {"no space left on device", "disk quota exceeded", "database or disk is full"})
    if (why.find(sign) != std::string::npos) return true;
  return false;
}

Status syncRelease(const DataDir& dir, const std::string& id) {
  const std::string folder = dir.release(id);
  for (const std::string& path : {folder + "/" + kReleaseArchive, folder + "/" + kReleaseIndex,
                                  folder + "/" + kReleaseInflated, folder, dir.releases()}) {
    fs::File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f && errno == ENOENT && path == folder + "/" + kReleaseInflated) continue;  // none was needed
    if (!f || ::fsync(f.fd()) != 0)
      return failed(plainError(text::cat("cannot store release ", id, ": ", text::errnoText(errno))));
  }
  return {};
}

// One upload, received into a file of its own, then checked and indexed,
// and moved into its release folder.
class Uploads::Receiver final : public BodySink {
 public:
  Receiver(Uploads& u, std::string id, fs::File file, std::string path)
      : u_(u), id_(std::move(id)), file_(std::move(file)), path_(std::move(path)) {}
  ~Receiver() override {
    if (!done_) end(failed(plainError("the upload was cut short")));
  }

  bool bulk() const override { return true; }

  std::optional<HttpResponse> write(const char* data, size_t n) override {
    received_ += n;
    if (received_ > kMaxUpload) {
      end(failed(plainError("the upload is larger than 2 GiB")));
      return messageResponse(413, "the upload is larger than 2 GiB");
    }
    if (auto w = fs::writeAll(file_.fd(), data, n, "the upload of " + id_); !w) {
      end(failed(w.error()));
      return messageResponse(outOfSpace(w.error()) ? 507 : 500, "cannot keep the upload: " + failureReason(w.error()));
    }
    return std::nullopt;
  }

  HttpResponse finish() override {
    auto moved = u_.store_.transition(id_, ReleaseState::receiving, ReleaseState::extracting);
    if (!moved) {
      end(failed(moved.error()));
      return unrecorded(moved.error());
    }
    if (!*moved) {
      end(failed(plainError("the release changed while it was uploaded")));
      return gone();
    }
    Status outcome;
    try {
      outcome = checkAndKeep();
    } catch (const std::exception& e) {  // out of memory, no thread to be had
      outcome = failed(plainError(text::cat("extraction failed: ", e.what())));
    }
    // A release whose app was deleted while it was checked is gone: what
    // was made for it goes too, and the upload is answered as failed.
    switch (end(outcome, ReleaseState::extracting)) {
      case Ended::recorded: return HttpResponse{};
      case Ended::gone: return gone();
      case Ended::unrecorded: return unrecorded(lastError_);
    }
    return HttpResponse{};
  }

 private:
  enum class Ended { recorded, gone, unrecorded };

  HttpResponse gone() const {
    return messageResponse(409, "release " + id_ + " was deleted while its upload was received or checked");
  }
  // The records could not take the outcome (a full disk, a failing one).
  HttpResponse unrecorded(const Error& e) const {
    return messageResponse(outOfSpace(e) ? 507 : 503,
                           text::cat("the outcome of release ", id_, " cannot be recorded: ", e.text()));
  }

  // Ends the upload: the release becomes ready or failed, nothing of a
  // failed one is left, and the slot is freed. What a failed one took on
  // disk goes first, so that a full disk has room for the record of it.
  Ended end(const Status& outcome, ReleaseState from = ReleaseState::receiving) {
    if (done_) return Ended::recorded;
    done_ = true;
    file_ = fs::File();
    ::unlink(path_.c_str());
    if (!outcome) removeTree(u_.dir_.release(id_));
    const std::string reason = outcome ? "" : failureReason(outcome.error());
    const auto moved = u_.store_.transition(id_, from, outcome ? ReleaseState::ready : ReleaseState::failed, reason);
    Ended ended = Ended::recorded;
    if (!moved) {
      lastError_ = moved.error();
      ended = Ended::unrecorded;
    } else if (!*moved) {
      ended = Ended::gone;
    }
    if (ended != Ended::recorded) removeTree(u_.dir_.release(id_));
    if (ended == Ended::recorded && !outcome) u_.events_.note(text::cat("release ", id_, " failed its check: ", reason));
    u_.done();
    if (auto r = u_.store_.release(id_); r && *r) u_.retention_.prune((*r)->app);
    return ended;
  }

  // Checks and indexes the upload, keeps it as the release's archive, and
  // flushes all of it to the disk before it can be published: a release
  // that was ready is still whole after a crash or a power cut.
  Status checkAndKeep() {
    fs::File reading(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!reading) return failed(plainError("cannot read the upload back: " + text::errnoText(errno)));
    FileSource source(reading.fd(), received_);
    if (auto indexed = indexRelease(source, u_.dir_.release(id_)); !indexed) return indexed;
    const std::string kept = u_.dir_.release(id_) + "/" + kReleaseArchive;
    if (::rename(path_.c_str(), kept.c_str()) != 0)
      return failed(plainError(text::cat("cannot keep the upload of ", id_, ": ", text::errnoText(errno))));
    return syncRelease(u_.dir_, id_);
  }

  // The reason a failed release gives: a full disk said as such.
  std::string failureReason(const Error& e) const {
    if (outOfSpace(e))
      return text::cat("not enough disk space to keep release ", id_, " (", e.text(), "); free some and deploy again");
    return e.text();
  }

  Uploads& u_;
  std::string id_;
  fs::File file_;
  std::string path_;
  uint64_t received_ = 0;
  bool done_ = false;
  Error lastError_;
};

Uploads::Uploads(Store& store, Retention& retention, const DataDir& dir, EventLog& events, int atOnce)
    : store_(store), retention_(retention), dir_(dir), events_(events), atOnce_(atOnce) {}

void Uploads::done() {
  std::lock_guard<std::mutex> lock(mu_);
  --active_;
}

Begin Uploads::receive(const HttpRequest& req, const std::string& id) {
  const auto read = store_.release(id);
  if (!read) return Begin{messageResponse(503, "the records cannot be read now: " + read.error().text()), nullptr};
  const auto& r = *read;
  // The upload URL is the credential: it names the release and a key only
  // the release's creator was given.
  if (!r || !sameSecret(req.queryParam("key").value_or(""), r->uploadKey))
    return Begin{messageResponse(403, "bad upload URL"), nullptr};
  if (req.contentLength && *req.contentLength > kMaxUpload)
    return Begin{messageResponse(413, "the upload is larger than 2 GiB"), nullptr};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (active_ >= atOnce_) {
      HttpResponse busy = messageResponse(503, "too many uploads at once; try again shortly");
      busy.headers.emplace_back("Retry-After", "1");
      return Begin{std::move(busy), nullptr};
    }
    ++active_;
  }
  const std::string path = dir_.upload(id);
  auto moved = store_.transition(id, ReleaseState::created, ReleaseState::receiving);
  // Errors name the release, never where the service keeps its data.
  auto file = moved && *moved ? fs::createNew(path, 0600, "the upload of " + id) : Result<fs::File>(fs::File());
  if (!moved || !*moved || !file) {
    done();
    if (moved && *moved) {
      const auto failedNow = store_.transition(id, ReleaseState::receiving, ReleaseState::failed, file.error().text());
      if (failedNow && *failedNow) events_.note(text::cat("release ", id, " failed: ", file.error().text()));
    }
    return Begin{messageResponse(409, moved && !*moved ? "already uploaded" : "cannot receive the upload"), nullptr};
  }
  return Begin{std::nullopt, std::make_unique<Receiver>(*this, id, std::move(*file), path)};
}

}  // namespace vt::dev
