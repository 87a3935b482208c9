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

/// Compressed files larger than this are inflated once, when their release
/// is checked, and served from that copy as stored ones are: a request, or
/// a range near a large file's end, never costs an inflate of the file.
/// Smaller ones are inflated when asked for and kept in memory a while.
inline constexpr uint64_t kInflatedAhead = uint64_t{4} << 20;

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

/// An indexed release folder, open for serving. Lookups may come from any
/// thread.
class ReleaseFiles : public std::enable_shared_from_this<ReleaseFiles> {
 public:
  /// Refused, as damaged, when the archive or the inflated copy is shorter
  /// than the index says: "release <id> is damaged: ...".
  [[nodiscard]] static Result<std::shared_ptr<ReleaseFiles>> open(const std::string& dir, std::string id);
  ~ReleaseFiles();
  ReleaseFiles(const ReleaseFiles&) = delete;
  ReleaseFiles& operator=(const ReleaseFiles&) = delete;

  /// The file at `path` ("a/b.html": relative, "/"-separated), if any.
  [[nodiscard]] std::optional<IndexedFile> file(std::string_view path);
  /// Whether `path` is a folder: "" (the release's root), a folder entry, or
  /// the folder of some file.
  [[nodiscard]] bool folder(std::string_view path);

  const std::string& id() const { return id_; }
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
  std::mutex mu_;
  Database db_;
  std::unique_ptr<Statement> fileQuery_, folderQuery_;
};

}  // namespace vt::dev
