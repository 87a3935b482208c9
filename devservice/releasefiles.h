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

#include "deployer/platform/error.h"
#include "deployer/platform/files.h"
#include "devservice/archive.h"
#include "devservice/sqlite.h"

namespace vt::dev {

/// The two files of a release folder.
inline constexpr const char* kReleaseArchive = "site.zip";
inline constexpr const char* kReleaseIndex = "index.db";

/// Checks every entry of the archive — names, sizes and their sum, then
/// each entry's content read through on a few threads, its size and CRC-32
/// — and writes the index of its files and folders into the new folder
/// `dir`. Two entries of one name, or a file that is also a folder of other
/// entries, are refused. On any failure `dir` is removed and the error says
/// why.
[[nodiscard]] Status indexRelease(ArchiveSource& archive, const std::string& dir);

/// One file of a release: where its content lies in the archive.
struct IndexedFile {
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t dataOffset = 0, compressedSize = 0, size = 0;
};

/// An indexed release folder, open for serving. Lookups may come from any
/// thread.
class ReleaseFiles {
 public:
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
  uint64_t archiveSize() const { return archiveSize_; }
  /// When the release was stored: the archive's modification time.
  time_t stored() const { return stored_; }

 private:
  ReleaseFiles() = default;
  std::string id_;
  fs::File archive_;
  uint64_t archiveSize_ = 0;
  time_t stored_ = 0;
  std::mutex mu_;
  Database db_;
  std::unique_ptr<Statement> fileQuery_, folderQuery_;
};

}  // namespace vt::dev
