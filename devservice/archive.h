#pragma once
// Reading an uploaded archive: its central directory, and each entry's
// content, checked as it is read, refusing anything that could name a place
// outside the release or cost more than it says. The archive is read by
// offset through small buffers and its central directory is walked record
// by record, so memory stays flat whatever the archive holds or declares.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vt::dev {

/// The largest total of uncompressed bytes one release may hold.
inline constexpr uint64_t kMaxReleaseBytes = uint64_t{2} << 30;
/// The most entries one release may hold.
inline constexpr uint64_t kMaxEntries = 1'000'000;

/// One entry of the central directory.
struct ZipEntry {
  std::string name;
  uint16_t flags = 0;  ///< the general-purpose bit flags
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0, uncompressedSize = 0, offset = 0;
};

/// An archive's bytes, read by offset.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  virtual uint64_t size() const = 0;
  /// Reads exactly `n` bytes at `offset`; an error when they are not all
  /// there, or cannot be read.
  [[nodiscard]] virtual Status read(uint64_t offset, char* dst, size_t n) = 0;
};

/// An archive held in memory.
class MemorySource final : public ArchiveSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  [[nodiscard]] Status read(uint64_t offset, char* dst, size_t n) override;

 private:
  std::string_view bytes_;
};

/// An archive in an open file.
class FileSource final : public ArchiveSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  [[nodiscard]] Status read(uint64_t offset, char* dst, size_t n) override;

 private:
  int fd_;
  uint64_t size_;
};

/// Calls `fn` for every entry of the central directory, in order. Every
/// field is read only from within the record it belongs to; anything
/// malformed, or more than kMaxEntries entries, is an error.
[[nodiscard]] Status forEachEntry(ArchiveSource& archive, const std::function<Status(const ZipEntry&)>& fn);

/// The whole central directory of an archive in memory.
[[nodiscard]] Result<std::vector<ZipEntry>> readDirectory(std::string_view archive);

/// Checks an entry name: relative, "/"-separated, no "..", no backslash, no
/// NUL or other control character, no empty or "." segment. Gives the
/// reason for a refusal, or "".
std::string unsafeNameReason(std::string_view name);

/// Where an archive's entries lie: each starts where its local header
/// does and must end (its data and any descriptor) before the next one
/// starts, the last one before the central directory. So no byte of the
/// data area belongs to two entries, and checking reads each byte once.
class Layout {
 public:
  Layout(std::vector<uint64_t> starts, uint64_t directory);
  uint64_t entries() const { return starts_.size(); }
  /// Where the entry whose local header is at `start` must end by.
  uint64_t endFor(uint64_t start) const;

 private:
  std::vector<uint64_t> starts_;  // ascending
  uint64_t directory_;
};

/// Checks the archive's directory before any content is read: every name
/// safe, the sizes and their sum within kMaxReleaseBytes, no two entries
/// starting at one place and none outside the data area.
[[nodiscard]] Result<Layout> checkDirectory(ArchiveSource& archive);

/// Where an entry's content goes as it is checked: `n` bytes from `at`
/// (counted from the content's start).
using ContentSink = std::function<Status(uint64_t at, const char* data, size_t n)>;

/// Reads entries' content through to check it, reusing its buffers and its
/// inflater from entry to entry: never more than an entry declares, nor
/// data past where the layout lets it end; its size and CRC-32 at the end.
class EntryChecker {
 public:
  EntryChecker();
  ~EntryChecker();
  EntryChecker(const EntryChecker&) = delete;
  EntryChecker& operator=(const EntryChecker&) = delete;
  /// Checks one entry, handing its content to `sink` when one is given;
  /// gives where its data starts in the archive, after its local header.
  [[nodiscard]] Result<uint64_t> check(ArchiveSource& archive, const ZipEntry& entry, const Layout& layout,
                                       const ContentSink& sink = {});

 private:
  struct State;
  std::unique_ptr<State> s_;
};

/// One entry's content, inflated (or copied) piece by piece from where its
/// data starts, for content too large to hold whole. It never gives more
/// than `size` bytes, and fails when the data ends short of it.
class EntryStream {
 public:
  EntryStream(ArchiveSource& archive, uint16_t method, uint64_t dataOffset, uint64_t compressedSize, uint64_t size);
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  /// The next piece, up to `max` bytes, into `dst`: how many were given (0
  /// at the end), or an error.
  [[nodiscard]] Result<size_t> read(char* dst, size_t max);
  /// Reads and drops the next `n` bytes.
  [[nodiscard]] Status skip(uint64_t n);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vt::dev
