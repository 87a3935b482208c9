#pragma once
// A release as the service keeps and serves it: the archive as it was
// uploaded, and an index of its files and folders by path, made once every
// entry has been checked. Files are served out of the archive itself, so a
// release of 100,000 files costs two files on disk, not 100,000, and goes
// with two unlinks.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "devservice/archive.h"
#include "devservice/sqlite.h"

namespace vt::dev {

/// The files of a release folder: the archive, its index, and the content
/// of its large compressed files, inflated once.
inline constexpr const char* kReleaseArchive = "site.zip";
inline constexpr const char* kReleaseIndex = "index.db";
inline constexpr const char* kReleaseInflated = "inflated.bin";

/// Every compressed file is inflated once, when its release is checked,
/// into the release's inflated copy, and served from that copy as stored
/// files are, with sendfile out of the page cache: a request never costs
/// an inflate, however many sites are in rotation. The copy costs disk as
/// the files would unpacked. A client that accepts gzip is sent the
/// archive's own Deflate stream instead. Releases checked before this was
/// so inflate their smaller files when asked for, kept in memory a while.

/// Checks every entry of the archive — names, sizes and their sum, where
/// each lies (none overlaps another or leaves the data area), then each
/// entry's content read through on a few threads, its size and CRC-32 —
/// and writes the index of its files and folders into the new folder
/// `dir`, with the content of large compressed files. Two entries of one name, or a file that is also a folder of other
/// entries, are refused. On any failure `dir` is removed and the error says
/// why.
[[nodiscard]] Status indexRelease(ArchiveSource& archive, const std::string& dir);

/// One file of a release: where its content lies in the archive.
struct IndexedFile {
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t dataOffset = 0, compressedSize = 0, size = 0;
  /// Where its content starts in the release's inflated copy, or -1.
  int64_t plainOffset = -1;
};

/// A release of at most this many entries has its index held in memory
/// while it is open (about 60 bytes and its path per entry), so a lookup
/// is a search of a sorted table that takes no lock; a larger one is looked
/// up in its index on disk, one lookup at a time.
inline constexpr size_t kHeldEntries = 50'000;

/// An indexed release folder, open for serving. Lookups may come from any
/// thread.
class ReleaseFiles : public std::enable_shared_from_this<ReleaseFiles> {
 public:
  /// Refused, as damaged, when the archive or the inflated copy is shorter
  /// than the index says: "release <id> is damaged: ...". Its index is held
  /// in memory when it has at most `heldEntries` entries.
  [[nodiscard]] static Result<std::shared_ptr<ReleaseFiles>> open(const std::string& dir, std::string id,
                                                                   size_t heldEntries = kHeldEntries);
  ~ReleaseFiles();
  ReleaseFiles(const ReleaseFiles&) = delete;
  ReleaseFiles& operator=(const ReleaseFiles&) = delete;

  /// The file at `path` ("a/b.html": relative, "/"-separated), if any.
  [[nodiscard]] std::optional<IndexedFile> file(std::string_view path);
  /// Whether `path` is a folder: "" (the release's root), a folder entry, or
  /// the folder of some file.
  [[nodiscard]] bool folder(std::string_view path);

  const std::string& id() const { return id_; }
  /// The memory it holds while open: its index when held, or what the
  /// index on disk may cache of itself.
  size_t heldBytes() const;
  /// The archive, open for reading by offset.
  int archiveFd() const { return archive_.fd(); }
  /// The inflated copy of large compressed files (-1 when there are none).
  int inflatedFd() const { return inflated_.fd(); }
  uint64_t archiveSize() const { return archiveSize_; }
  /// When the release was stored: the archive's modification time.
  time_t stored() const { return stored_; }
  /// Why `f` cannot be served whole from the files as they are now (one
  /// was cut short since the release was checked: a damaged disk, a
  /// truncation), or "".
  [[nodiscard]] std::string damage(const IndexedFile& f) const;

 private:
  ReleaseFiles() = default;
  /// Why the files are shorter than an archive that must reach
  /// `archiveEnd` and an inflated copy that must reach `inflatedEnd` (-1:
  /// none needed), or "".
  std::string damage(uint64_t archiveEnd, int64_t inflatedEnd) const;
  std::string id_;
  fs::File archive_, inflated_;
  uint64_t archiveSize_ = 0;
  time_t stored_ = 0;
  // The index, when held: every entry sorted by key (the keys one after
  // another in keys_).
  struct HeldEntry {
    uint32_t keyAt = 0, keyLength = 0;
    bool folder = false;
    IndexedFile file;
  };
  std::string keys_;
  std::vector<HeldEntry> held_;
  bool isHeld_ = false;
  /// The held entry of `key`, or the first after it.
  std::vector<HeldEntry>::const_iterator heldFrom(std::string_view key) const;
  std::string_view keyAt(const HeldEntry& e) const { return std::string_view(keys_).substr(e.keyAt, e.keyLength); }
  // The index on disk, when not held.
  std::mutex mu_;
  Database db_;
  std::unique_ptr<Statement> fileQuery_, folderQuery_;
};

}  // namespace vt::dev
