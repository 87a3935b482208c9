#pragma once
// How one file's content becomes Deflate data in the archive: the choice
// between compressing and storing, and between one call and a stream.
#include <cstdint>
#include <memory>

#include "deployer/errors.h"
#include "platform/buffer.h"
#include "platform/files.h"

namespace vt::deflating {

/// The Deflate level every entry is made at.
inline constexpr int kLevel = 5;

/// Files up to this size are read whole and compressed in one libdeflate
/// call, several times faster than zlib. Larger ones are judged on their
/// first part this long; compressible ones are compressed in one libdeflate
/// call too, read in place through a mapping of the file (page cache, no
/// copy), or streamed through zlib where a mapping is not to be had. No file
/// is ever copied whole into memory.
inline constexpr size_t kWholeLimit = size_t{4} << 20;
/// The pieces a large file is read and compressed in.
inline constexpr size_t kStreamChunk = size_t{256} << 10;
/// A file of at least this size whose size is known is judged on a few
/// small reads ahead, so that one already compressed is read straight into
/// the archive instead of into a buffer and copied.
inline constexpr size_t kJudgedAhead = size_t{256} << 10;

/// What compressing one file's content gave.
struct Compressed {
  uint32_t crc = 0;   ///< CRC-32 of the content
  uint64_t size = 0;  ///< the content's length
};

/// Turns content into one raw Deflate stream at kLevel, and chooses how.
/// Content that is already compressed (images, fonts, video, archives)
/// comes out of a level-5 Deflate as stored blocks anyway, after a costly
/// search for matches; it is written as stored blocks directly, read
/// straight into the archive when it is large.
/// Everything else is compressed in one libdeflate call.
class Compressor {
 public:
  /// Throws std::bad_alloc when the compressors cannot be made.
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  /// Reads `in` to its end and appends its Deflate stream to `out`.
  [[nodiscard]] Result<Compressed> compress(fs::Reader& in, ByteBuffer& out);

 private:
  struct State;
  [[nodiscard]] Result<Compressed> compressJudged(fs::Reader& in, ByteBuffer& out, uint64_t size);
  [[nodiscard]] Result<Compressed> compressFirst(fs::Reader& in, ByteBuffer& out, std::string_view first, bool stored);
  [[nodiscard]] Status readStored(fs::Reader& in, ByteBuffer& out, Compressed& c, uint64_t n, bool last);
  static void finalEmptyBlock(ByteBuffer& out);
  [[nodiscard]] Status streamStored(fs::Reader& in, ByteBuffer& out, Compressed& c);
  [[nodiscard]] Result<Compressed> compressMapped(const fs::Mapping& m, ByteBuffer& out);
  [[nodiscard]] Status streamDeflated(fs::Reader& in, ByteBuffer& out, std::string_view first, Compressed& c);
  [[nodiscard]] Status deflateSome(ByteBuffer& out, std::string_view data, bool finish);

  std::unique_ptr<State> s_;
};

}  // namespace vt::deflating
