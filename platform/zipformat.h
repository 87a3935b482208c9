#pragma once
// The ZIP archive's byte layout (PKWARE APPNOTE), field by field: the
// records the writer produces and the stand-in's reader checks, their
// signatures and sizes, and the zip64 limits.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/buffer.h"

namespace vt::zipfmt {

// Record signatures, as they read little-endian.
inline constexpr uint32_t kLocalSig = 0x04034B50;
inline constexpr uint32_t kDescriptorSig = 0x08074B50;
inline constexpr uint32_t kCentralSig = 0x02014B50;
inline constexpr uint32_t kEndSig = 0x06054B50;
inline constexpr uint32_t kEnd64Sig = 0x06064B50;
inline constexpr uint32_t kLocator64Sig = 0x07064B50;
/// The extra field that carries 64-bit sizes and offsets.
inline constexpr uint16_t kZip64ExtraTag = 0x0001;

// Fixed sizes of the records, before any name, extra field or comment.
inline constexpr uint64_t kLocalHeaderSize = 30;
inline constexpr uint64_t kCentralHeaderSize = 46;
inline constexpr uint64_t kEndSize = 22;
inline constexpr uint64_t kEnd64Size = 56;
inline constexpr uint64_t kLocator64Size = 20;
/// The zip64 extra field as written: tag, data size and three 64-bit values.
inline constexpr uint16_t kZip64ExtraSize = 28;
/// The end record, plus the longest comment it may carry.
inline constexpr uint64_t kEndSearch = kEndSize + 0xFFFF;

inline constexpr uint32_t kMax32 = 0xFFFFFFFFu;
inline constexpr uint16_t kMax16 = 0xFFFFu;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUTF8 = 0x0800;
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kVersion20 = 20;
inline constexpr uint16_t kVersion45 = 45;

/// A field of a fixed-size record: where it starts and how many bytes it
/// takes (little-endian). Readers find each field they need here; the
/// writers below write the records field by field in the same layout, and
/// a test holds the two together.
struct Field {
  uint64_t at;
  int size;
};
namespace local {
inline constexpr Field kFlags{6, 2}, kMethod{8, 2}, kCrc{14, 4}, kCompressedSize{18, 4}, kSize{22, 4},
    kNameLength{26, 2}, kExtraLength{28, 2};
}  // namespace local
namespace central {
inline constexpr Field kFlags{8, 2}, kMethod{10, 2}, kCrc{16, 4}, kCompressedSize{20, 4}, kSize{24, 4},
    kNameLength{28, 2}, kExtraLength{30, 2}, kCommentLength{32, 2}, kLocalOffset{42, 4};
}  // namespace central
namespace end {
inline constexpr Field kEntries{10, 2}, kDirSize{12, 4}, kDirOffset{16, 4};
}  // namespace end
namespace locator64 {
inline constexpr Field kEnd64Offset{8, 8};
}  // namespace locator64
namespace end64 {
inline constexpr Field kEntries{32, 8}, kDirSize{40, 8}, kDirOffset{48, 8};
}  // namespace end64
/// An extra field's header: its tag and the size of what follows.
namespace extra {
inline constexpr Field kTag{0, 2}, kSize{2, 2};
inline constexpr uint64_t kHeaderSize = 4;
}  // namespace extra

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

}  // namespace vt::zipfmt
