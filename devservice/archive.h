#pragma once
// Reading an uploaded archive and extracting it into a release folder,
// refusing anything that could land outside it or cost more than it says.
// The archive is read by offset through small buffers and its central
// directory is walked record by record, so memory stays flat whatever the
// archive holds or declares.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deployer/errors.h"

namespace vt::dev {

/// The largest total of uncompressed bytes one release may hold.
inline constexpr uint64_t kMaxExtracted = uint64_t{2} << 30;
/// The most entries one release may hold.
inline constexpr uint64_t kMaxEntries = 1'000'000;

/// One entry of the central directory.
struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0, uncompressedSize = 0, offset = 0;
};

/// An archive's bytes, read by offset.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  virtual uint64_t size() const = 0;
  /// Reads exactly `n` bytes at `offset`; false when they are not all there.
  [[nodiscard]] virtual bool read(uint64_t offset, char* dst, size_t n) = 0;
};

/// An archive held in memory.
class MemorySource final : public ArchiveSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, char* dst, size_t n) override;

 private:
  std::string_view bytes_;
};

/// An archive in an open file.
class FileSource final : public ArchiveSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, char* dst, size_t n) override;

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
/// NUL, no empty or "." segment. Gives the reason for a refusal, or "".
std::string unsafeNameReason(std::string_view name);

/// Extracts the archive into the new folder `dest`: first every entry is
/// checked (names, sizes, their sum), then each is streamed to its file,
/// its size and CRC-32 checked as it goes. On any failure nothing is left
/// behind and the error says why.
[[nodiscard]] Status extractZip(ArchiveSource& archive, const std::string& dest);
[[nodiscard]] Status extractZip(std::string_view archive, const std::string& dest);

}  // namespace vt::dev
