#pragma once
// The deploy path and the archive uploaded for it: a folder is packed into a
// ZIP archive in memory; a .zip file is sent as it is.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deployer/errors.h"
#include "deployer/platform/buffer.h"
#include "deployer/platform/files.h"

namespace vt {

/// Accepts a folder, or a regular file whose name ends in ".zip" (any
/// case). Gives the path's status, links followed.
[[nodiscard]] Result<struct stat> checkPath(const std::string& path, fs::FileSystem& files = fs::realFileSystem());

/// The bytes to upload for `path`.
[[nodiscard]] Result<ByteBuffer> bundle(const std::string& path, fs::FileSystem& files = fs::realFileSystem());

/// The archive of every regular file below `folder`, in a depth-first walk
/// with names sorted by bytes within each folder. Links are never followed
/// below the folder itself; ".git", ".hg" and ".svn" are left out.
[[nodiscard]] Result<ByteBuffer> zipDir(const std::string& folder, fs::FileSystem& files = fs::realFileSystem());

// The archive's byte layout, field by field. Exposed so that the zip64
// thresholds can be tested without writing gigabytes.
namespace zipfmt {

inline constexpr uint32_t kMax32 = 0xFFFFFFFFu;
inline constexpr uint16_t kMax16 = 0xFFFFu;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUTF8 = 0x0800;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kVersion20 = 20;
inline constexpr uint16_t kVersion45 = 45;

struct Entry {
  std::string name;
  uint16_t flags = kFlagDataDescriptor;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t offset = 0;  ///< of the local file header

  /// Either size needs 64 bits: zip64 data descriptor and version 45.
  bool zip64Sizes() const { return compressedSize >= kMax32 || uncompressedSize >= kMax32; }
};

/// 0x0008, or 0x0808 when the name needs the UTF-8 flag: it holds a
/// character below U+0020, above U+007D or a backslash, and is valid UTF-8.
uint16_t flagsFor(std::string_view name);

void localHeader(ByteBuffer& out, const Entry& e);
void dataDescriptor(ByteBuffer& out, const Entry& e);
void centralHeader(ByteBuffer& out, const Entry& e);
/// The zip64 end records when needed, then the end of central directory.
void endRecords(ByteBuffer& out, uint64_t entries, uint64_t dirSize, uint64_t dirOffset);

}  // namespace zipfmt

/// Writes entries into an archive buffer: a local header, the Deflate data
/// (level 5) and a data descriptor per entry, then the central directory on
/// close. Small files are compressed whole; large ones are streamed, and
/// already-compressed content is stored, never searched for matches.
class ZipWriter {
 public:
  explicit ZipWriter(ByteBuffer& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  /// Finishes the entry in progress and starts a new one.
  [[nodiscard]] Status create(const std::string& name);
  /// The entry's whole content, read from `in` to its end; once per entry.
  [[nodiscard]] Status copyFrom(fs::Reader& in);
  /// The entry's whole content from memory; once per entry.
  [[nodiscard]] Status write(const char* data, size_t n);
  /// Finishes the last entry and writes the central directory and end records.
  [[nodiscard]] Status close();

 private:
  struct Deflater;
  [[nodiscard]] Status finishEntry();
  [[nodiscard]] Status streamStored(fs::Reader& in, std::string_view first, uint32_t& crc, uint64_t& size);
  [[nodiscard]] Status streamDeflated(fs::Reader& in, std::string_view first, uint32_t& crc, uint64_t& size);
  [[nodiscard]] Status deflateSome(std::string_view data, bool finish);

  ByteBuffer& out_;
  std::vector<zipfmt::Entry> entries_;
  bool inEntry_ = false;
  bool hasData_ = false;
  std::unique_ptr<Deflater> deflater_;
};

/// Adds the walked entry `name` of `parent` as `entryName`: regular files
/// only, and only while the file is still the one the walk saw. Gives
/// whether it was added.
[[nodiscard]] Result<bool> addZipEntry(ZipWriter& w, fs::Folder& parent, const std::string& name,
                                       const std::string& entryName, const struct stat& st);

}  // namespace vt
