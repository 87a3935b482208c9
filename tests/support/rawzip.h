#pragma once
// Archives no writer would make, byte by byte: local headers and data, a
// central directory and an end record, with any field overridden.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::testing {

// Little-endian bytes, for archives no writer would make.
struct Raw {
  std::string b;
  Raw& u16(uint64_t v) { return put(v, 2); }
  Raw& u32(uint64_t v) { return put(v, 4); }
  Raw& u64(uint64_t v) { return put(v, 8); }
  Raw& bytes(std::string_view s) {
    b.append(s);
    return *this;
  }
  Raw& put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
};

inline std::string rawDeflate(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline uint32_t crcOf(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

struct Member {
  std::string name, data;  ///< data as stored (compressed for method 8)
  uint16_t method = 8;
  uint32_t crc = 0;
  uint64_t size = 0;       ///< declared uncompressed size
  std::string extra;       ///< central extra field, as given
  /// General-purpose flags, in both headers; with bit 3 the local header
  /// gives no CRC-32 or sizes.
  uint16_t flags = 0;
  uint64_t compressed32 = UINT64_MAX, size32 = UINT64_MAX, offset32 = UINT64_MAX;  ///< overrides
};

// Local headers and data, a central directory and an end record.
inline std::string archiveOf(const std::vector<Member>& members) {
  Raw r;
  std::vector<uint64_t> offsets;
  for (const auto& m : members) {
    offsets.push_back(r.b.size());
    const bool after = (m.flags & 0x8) != 0;
    r.u32(0x04034B50).u16(20).u16(m.flags).u16(m.method).u16(0).u16(0).u32(after ? 0 : m.crc)
        .u32(after ? 0 : m.data.size()).u32(after ? 0 : m.size).u16(m.name.size()).u16(0).bytes(m.name).bytes(m.data);
  }
  const uint64_t dir = r.b.size();
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    r.u32(0x02014B50).u16(20).u16(20).u16(m.flags).u16(m.method).u16(0).u16(0).u32(m.crc)
        .u32(m.compressed32 != UINT64_MAX ? m.compressed32 : m.data.size())
        .u32(m.size32 != UINT64_MAX ? m.size32 : m.size)
        .u16(m.name.size()).u16(m.extra.size()).u16(0).u16(0).u16(0).u32(0)
        .u32(m.offset32 != UINT64_MAX ? m.offset32 : offsets[i])
        .bytes(m.name).bytes(m.extra);
  }
  const uint64_t dirSize = r.b.size() - dir;
  r.u32(0x06054B50).u16(0).u16(0).u16(members.size()).u16(members.size()).u32(dirSize).u32(dir).u16(0);
  return r.b;
}

inline Member file(const std::string& name, const std::string& content) {
  Member m;
  m.name = name;
  m.data = rawDeflate(content);
  m.crc = crcOf(content);
  m.size = content.size();
  return m;
}

}  // namespace vt::testing
