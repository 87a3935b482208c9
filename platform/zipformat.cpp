#include "platform/zipformat.h"

#include <array>

#include "platform/text.h"

namespace vt::zipfmt {
namespace {

// Little-endian fields into a fixed-size header.
template <size_t N>
class Fields {
 public:
  Fields& u16(uint16_t v) { return put(v, 2); }
  Fields& u32(uint32_t v) { return put(v, 4); }
  Fields& u64(uint64_t v) { return put(v, 8); }
  void appendTo(ByteBuffer& out) const { out.append(bytes_.data(), pos_); }

 private:
  Fields& put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_[pos_++] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  std::array<char, N> bytes_{};
  size_t pos_ = 0;
};

}  // namespace

uint16_t flagsFor(std::string_view name) {
  bool require = false;
  for (size_t i = 0; i < name.size();) {
    size_t len;
    const int32_t r = text::decodeRune(name, i, len);
    i += len;
    if (r < 0) return kFlagDataDescriptor;  // not UTF-8: the bytes are stored as they are
    if (r < 0x20 || r > 0x7D || r == 0x5C) require = true;
  }
  return require ? (kFlagDataDescriptor | kFlagUTF8) : kFlagDataDescriptor;
}

void localHeader(ByteBuffer& out, const Entry& e) {
  Fields<kLocalHeaderSize>()
      .u32(kLocalSig)
      .u16(kVersion20)            // version needed to extract
      .u16(e.flags)               // general purpose flags
      .u16(kMethodDeflate)        // compression method
      .u16(0)                     // last modification time
      .u16(0)                     // last modification date
      .u32(0)                     // CRC-32: in the data descriptor
      .u32(0)                     // compressed size: in the data descriptor
      .u32(0)                     // uncompressed size: in the data descriptor
      .u16(static_cast<uint16_t>(e.name.size()))
      .u16(0)                     // extra field length
      .appendTo(out);
  out.append(e.name.data(), e.name.size());
}

void dataDescriptor(ByteBuffer& out, const Entry& e) {
  if (e.zip64Sizes()) {
    Fields<24>().u32(kDescriptorSig).u32(e.crc).u64(e.compressedSize).u64(e.uncompressedSize).appendTo(out);
  } else {
    Fields<16>()
        .u32(kDescriptorSig)
        .u32(e.crc)
        .u32(static_cast<uint32_t>(e.compressedSize))
        .u32(static_cast<uint32_t>(e.uncompressedSize))
        .appendTo(out);
  }
}

void centralHeader(ByteBuffer& out, const Entry& e) {
  const bool extra = e.zip64Sizes() || e.offset >= kMax32;
  Fields<kCentralHeaderSize>()
      .u32(kCentralSig)
      .u16(kVersion20)                                   // version made by: MS-DOS, 2.0
      .u16(e.zip64Sizes() ? kVersion45 : kVersion20)     // version needed to extract
      .u16(e.flags)
      .u16(kMethodDeflate)
      .u16(0)                                            // last modification time
      .u16(0)                                            // last modification date
      .u32(e.crc)
      .u32(extra ? kMax32 : static_cast<uint32_t>(e.compressedSize))
      .u32(extra ? kMax32 : static_cast<uint32_t>(e.uncompressedSize))
      .u16(static_cast<uint16_t>(e.name.size()))
      .u16(extra ? kZip64ExtraSize : 0)                  // extra field length
      .u16(0)                                            // file comment length
      .u16(0)                                            // disk number start
      .u16(0)                                            // internal attributes
      .u32(0)                                            // external attributes
      .u32(e.offset > kMax32 ? kMax32 : static_cast<uint32_t>(e.offset))
      .appendTo(out);
  out.append(e.name.data(), e.name.size());
  if (extra) {
    Fields<kZip64ExtraSize>()
        .u16(kZip64ExtraTag)
        .u16(kZip64ExtraSize - 4)  // data size
        .u64(e.uncompressedSize)
        .u64(e.compressedSize)
        .u64(e.offset)
        .appendTo(out);
  }
}

void endRecords(ByteBuffer& out, uint64_t entries, uint64_t dirSize, uint64_t dirOffset) {
  const bool zip64 = entries >= kMax16 || dirSize >= kMax32 || dirOffset >= kMax32;
  if (zip64) {
    const uint64_t end64Offset = out.size();
    Fields<kEnd64Size>()
        .u32(kEnd64Sig)
        .u64(kEnd64Size - 12)  // size of the rest of the record
        .u16(kVersion45)  // version made by
        .u16(kVersion45)  // version needed
        .u32(0)           // number of this disk
        .u32(0)           // disk of the central directory
        .u64(entries)     // entries on this disk
        .u64(entries)     // total entries
        .u64(dirSize)
        .u64(dirOffset)
        .appendTo(out);
    Fields<kLocator64Size>()
        .u32(kLocator64Sig)
        .u32(0)  // disk of the zip64 end record
        .u64(end64Offset)
        .u32(1)  // total number of disks
        .appendTo(out);
  }
  Fields<kEndSize>()
      .u32(kEndSig)
      .u16(0)  // number of this disk
      .u16(0)  // disk where the central directory starts
      .u16(zip64 ? kMax16 : static_cast<uint16_t>(entries))
      .u16(zip64 ? kMax16 : static_cast<uint16_t>(entries))
      .u32(zip64 ? kMax32 : static_cast<uint32_t>(dirSize))
      .u32(zip64 ? kMax32 : static_cast<uint32_t>(dirOffset))
      .u16(0)  // comment length
      .appendTo(out);
}

}  // namespace vt::zipfmt
