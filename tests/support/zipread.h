/*
 * Reads an archive from its end towards its start: the fixed-size end record locates the central
 * directory, the directory locates each entry, and each entry's local header, data and descriptor
 * are then compared with its directory header. One cursor walks the directory and another the
 * local entries, and both must land exactly on the next structure, so a gap or an overlap throws.
 * It accepts a narrower layout than the ZIP format allows: deflate, zeroed sizes in the local
 * header and no comments.
 */
#pragma once
// An independent reader of the archives we write: it checks every field of
// the layout and inflates each entry's data.
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vt::testing {

// Sizes and offset hold the final values: the zip64 extra field's where there is one, the 32-bit
// fields' otherwise. The two zip64 flags are separate, because the descriptor's width follows from
// the sizes alone.
struct ReadEntry {
  std::string name;
  uint16_t flags = 0, versionNeeded = 0, method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0, uncompressedSize = 0, offset = 0;
  bool zip64Descriptor = false, zip64Extra = false;
  std::string data;  ///< inflated
};

struct ReadArchive {
  std::vector<ReadEntry> entries;
  bool zip64End = false;
  uint64_t dirOffset = 0, dirSize = 0;
};

// Reads n bytes (at most 8) as a little-endian number, starting from the highest byte: 50 4B 05 06
// gives 0x06054B50. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
// into the higher bits.
inline uint64_t le(std::string_view b, size_t at, int n) {
  if (at + n > b.size()) throw std::runtime_error("read past the end");
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Inflates one raw deflate stream; the window bits of -15 tell zlib to expect no header or trailer
// of its own. `consumed` is set on success and may be less than the input's size.
inline std::string inflateRaw(std::string_view in, size_t& consumed) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // A stream cut short ends here too: with no input left, inflate reports Z_BUF_ERROR, which is
    // neither of the two accepted results, so the loop cannot spin.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("bad deflate stream");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  consumed = in.size() - zs.avail_in;
  inflateEnd(&zs);
  return out;
}

/// Parses and checks `b`; throws std::runtime_error naming the first fault.
inline ReadArchive readZip(std::string_view b) {
  auto check = [](bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
  };
  ReadArchive a;
  // 22 bytes is an end record without a comment. The check must come first, or the subtraction
  // below would wrap.
  check(b.size() >= 22, "too short");
  const size_t end = b.size() - 22;
  check(le(b, end, 4) == 0x06054B50, "no end record at the very end");
  // The zero comment length at +20 is what allows the record to be looked for at one place, with
  // no search backwards.
  check(le(b, end + 4, 2) == 0 && le(b, end + 6, 2) == 0 && le(b, end + 20, 2) == 0, "end record disk/comment");
  uint64_t count = le(b, end + 8, 2);
  check(le(b, end + 10, 2) == count, "entry counts differ");
  a.dirSize = le(b, end + 12, 4);
  a.dirOffset = le(b, end + 16, 4);
  size_t dirEnd = end;
  // One saturated field is enough to switch to zip64, but then all three must be saturated; an
  // archive that marks just the field that overflowed is refused.
  if (count == 0xFFFF || a.dirSize == 0xFFFFFFFF || a.dirOffset == 0xFFFFFFFF) {
    a.zip64End = true;
    check(count == 0xFFFF && a.dirSize == 0xFFFFFFFF && a.dirOffset == 0xFFFFFFFF, "zip64 markers incomplete");
    const size_t loc = end - 20;
    check(le(b, loc, 4) == 0x07064B50 && le(b, loc + 4, 4) == 0 && le(b, loc + 16, 4) == 1, "zip64 locator");
    const size_t rec = le(b, loc + 8, 8);
    // The record takes 56 bytes and its own size field says 44, since that field leaves out the
    // signature (4) and itself (8).
    check(rec == loc - 56, "zip64 record not right before the locator");
    check(le(b, rec, 4) == 0x06064B50 && le(b, rec + 4, 8) == 44 && le(b, rec + 12, 2) == 45 &&
              le(b, rec + 14, 2) == 45 && le(b, rec + 16, 4) == 0 && le(b, rec + 20, 4) == 0,
          "zip64 record fields");
    count = le(b, rec + 24, 8);
    check(le(b, rec + 32, 8) == count, "zip64 counts differ");
    a.dirSize = le(b, rec + 40, 8);
    a.dirOffset = le(b, rec + 48, 8);
    dirEnd = rec;
  }
  check(a.dirOffset + a.dirSize == dirEnd, "central directory does not end where the end records start");
  size_t p = a.dirOffset;
  size_t expectedLocal = 0;
  for (uint64_t i = 0; i < count; ++i) {
    ReadEntry e;
    check(le(b, p, 4) == 0x02014B50, "central header signature");
    check(le(b, p + 4, 2) == 20, "version made by");
    e.versionNeeded = static_cast<uint16_t>(le(b, p + 6, 2));
    e.flags = static_cast<uint16_t>(le(b, p + 8, 2));
    e.method = static_cast<uint16_t>(le(b, p + 10, 2));
    check(le(b, p + 12, 4) == 0, "central time/date");
    e.crc = static_cast<uint32_t>(le(b, p + 16, 4));
    e.compressedSize = le(b, p + 20, 4);
    e.uncompressedSize = le(b, p + 24, 4);
    const size_t nameLen = le(b, p + 28, 2), extraLen = le(b, p + 30, 2);
    check(le(b, p + 32, 2) == 0 && le(b, p + 34, 2) == 0 && le(b, p + 36, 2) == 0 && le(b, p + 38, 4) == 0,
          "comment/disk/attributes");
    e.offset = le(b, p + 42, 4);
    e.name = std::string(b.substr(p + 46, nameLen));
    // 28 bytes are a 4-byte header and three 8-byte values. The uncompressed size comes first
    // here, the reverse of the 32-bit fields above.
    if (extraLen != 0) {
      check(extraLen == 28 && le(b, p + 46 + nameLen, 2) == 1 && le(b, p + 48 + nameLen, 2) == 24, "zip64 extra");
      e.zip64Extra = true;
      e.uncompressedSize = le(b, p + 50 + nameLen, 8);
      e.compressedSize = le(b, p + 58 + nameLen, 8);
      e.offset = le(b, p + 66 + nameLen, 8);
    }
    p += 46 + nameLen + extraLen;
    check(e.offset == expectedLocal, "entries are not back to back in central directory order");
    // The local header.
    const size_t l = e.offset;
    check(le(b, l, 4) == 0x04034B50, "local header signature");
    check(le(b, l + 4, 2) == 20, "local version needed");
    // Flags are compared with each other, not with a fixed value; a test that cares about a
    // certain bit must look at `flags` itself.
    check(le(b, l + 6, 2) == e.flags, "local flags differ from central");
    check(le(b, l + 8, 2) == 8 && e.method == 8, "method is not deflate");
    check(le(b, l + 10, 4) == 0 && le(b, l + 14, 4) == 0 && le(b, l + 18, 4) == 0 && le(b, l + 22, 4) == 0,
          "local time/crc/sizes not zero");
    check(le(b, l + 26, 2) == nameLen && le(b, l + 28, 2) == 0, "local name/extra length");
    check(b.substr(l + 30, nameLen) == e.name, "local name differs");
    const size_t dataAt = l + 30 + nameLen;
    size_t consumed = 0;
    // The local header has no sizes, so the directory's compressed size bounds the slice. Bytes
    // left over after the stream show up as a smaller `consumed`.
    e.data = inflateRaw(b.substr(dataAt, e.compressedSize), consumed);
    check(consumed == e.compressedSize, "compressed size does not match the stream");
    check(e.data.size() == e.uncompressedSize, "uncompressed size");
    check(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())) == e.crc, "crc");
    const size_t d = dataAt + e.compressedSize;
    check(le(b, d, 4) == 0x08074B50 && le(b, d + 4, 4) == e.crc, "data descriptor");
    // The sizes decide, not the extra field: a small entry at an offset beyond 4 GiB has the extra
    // field but still a 16-byte descriptor (four 4-byte fields) and version 20. With 8-byte sizes
    // the descriptor takes 24.
    e.zip64Descriptor = e.compressedSize >= 0xFFFFFFFF || e.uncompressedSize >= 0xFFFFFFFF;
    if (e.zip64Descriptor) {
      check(le(b, d + 8, 8) == e.compressedSize && le(b, d + 16, 8) == e.uncompressedSize, "zip64 descriptor sizes");
      expectedLocal = d + 24;
    } else {
      check(le(b, d + 8, 4) == e.compressedSize && le(b, d + 12, 4) == e.uncompressedSize, "descriptor sizes");
      expectedLocal = d + 16;
    }
    check(e.versionNeeded == (e.zip64Descriptor ? 45 : 20), "central version needed");
    a.entries.push_back(std::move(e));
  }
  check(p == dirEnd, "central directory size");
  // With no entries expectedLocal is still 0, so an empty archive without zip64 records passes
  // just as the bare 22-byte end record.
  check(expectedLocal == a.dirOffset, "bytes between the last entry and the central directory");
  return a;
}

}  // namespace vt::testing
