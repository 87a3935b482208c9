#pragma once
// A deflated entry as a gzip member (RFC 1952): a fixed header, the
// entry's deflate stream exactly as the archive holds it, and its CRC-32
// and size, which the archive already has. Nothing is inflated or
// compressed to make one.
#include <cstddef>
#include <cstdint>

#include "devservice/releasefiles.h"

namespace vt::dev {

constexpr size_t kGzipHeader = 10, kGzipTrailer = 8;
/// Magic, deflate, no flags, no time, no extra flags, Unix.
inline constexpr char kGzipHeaderBytes[kGzipHeader] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};

/// The member's length for `f`.
inline uint64_t gzipMemberSize(const IndexedFile& f) { return kGzipHeader + f.compressedSize + kGzipTrailer; }

/// The trailer for `f`: its CRC-32 and its size modulo 2^32, little-endian.
inline void gzipTrailer(const IndexedFile& f, char out[kGzipTrailer]) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(f.crc >> (8 * i));
    out[4 + i] = static_cast<char>(static_cast<uint32_t>(f.size) >> (8 * i));
  }
}

}  // namespace vt::dev
