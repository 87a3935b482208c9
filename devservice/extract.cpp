#include "devservice/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <vector>

#include "deployer/platform/text.h"

namespace vt::dev {
namespace {

struct CentralEntry {
  std::string name;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0, uncompressedSize = 0, offset = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool has(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  uint64_t le(uint64_t at, int n) const {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b_[at + i]);
    return v;
  }
  std::string_view bytes(uint64_t at, uint64_t n) const { return b_.substr(at, n); }
  size_t size() const { return b_.size(); }

 private:
  std::string_view b_;
};

Error invalid(const std::string& why) { return plainError("not a valid ZIP archive: " + why); }

Result<std::vector<CentralEntry>> readDirectory(const Reader& r) {
  if (r.size() < 22) return failed(invalid("too short"));
  // The end record sits within the last 65,557 bytes (22 + a comment).
  int64_t end = -1;
  const uint64_t lowest = r.size() > 65557 ? r.size() - 65557 : 0;
  for (uint64_t at = r.size() - 22 + 1; at-- > lowest;) {
    if (r.le(at, 4) == 0x06054B50) {
      end = static_cast<int64_t>(at);
      break;
    }
  }
  if (end < 0) return failed(invalid("no end of central directory"));
  uint64_t count = r.le(end + 10, 2), dirSize = r.le(end + 12, 4), dirOffset = r.le(end + 16, 4);
  if (count == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) {
    if (end < 20 || r.le(end - 20, 4) != 0x07064B50) return failed(invalid("missing zip64 locator"));
    const uint64_t rec = r.le(end - 20 + 8, 8);
    if (!r.has(rec, 56) || r.le(rec, 4) != 0x06064B50) return failed(invalid("bad zip64 end record"));
    count = r.le(rec + 32, 8);
    dirSize = r.le(rec + 40, 8);
    dirOffset = r.le(rec + 48, 8);
  }
  if (!r.has(dirOffset, dirSize)) return failed(invalid("central directory out of range"));
  std::vector<CentralEntry> out;
  uint64_t p = dirOffset;
  for (uint64_t i = 0; i < count; ++i) {
    if (!r.has(p, 46) || r.le(p, 4) != 0x02014B50) return failed(invalid("bad central directory header"));
    CentralEntry e;
    e.method = static_cast<uint16_t>(r.le(p + 10, 2));
    e.crc = static_cast<uint32_t>(r.le(p + 16, 4));
    e.compressedSize = r.le(p + 20, 4);
    e.uncompressedSize = r.le(p + 24, 4);
    const uint64_t nameLen = r.le(p + 28, 2), extraLen = r.le(p + 30, 2), commentLen = r.le(p + 32, 2);
    e.offset = r.le(p + 42, 4);
    if (!r.has(p + 46, nameLen + extraLen + commentLen)) return failed(invalid("truncated central directory"));
    e.name = std::string(r.bytes(p + 46, nameLen));
    // zip64 extra field: the values that were 0xFFFFFFFF, in order.
    for (uint64_t x = p + 46 + nameLen; x + 4 <= p + 46 + nameLen + extraLen;) {
      const uint64_t tag = r.le(x, 2), size = r.le(x + 2, 2);
      if (tag == 1) {
        uint64_t f = x + 4;
        if (e.uncompressedSize == 0xFFFFFFFF && f + 8 <= x + 4 + size) e.uncompressedSize = r.le(f, 8), f += 8;
        if (e.compressedSize == 0xFFFFFFFF && f + 8 <= x + 4 + size) e.compressedSize = r.le(f, 8), f += 8;
        if (e.offset == 0xFFFFFFFF && f + 8 <= x + 4 + size) e.offset = r.le(f, 8);
      }
      x += 4 + size;
    }
    out.push_back(std::move(e));
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

Status writeNew(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failed(plainError(text::cat("create ", path, ": ", text::errnoText(errno))));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      ::close(fd);
      return failed(plainError(text::cat("write ", path, ": ", text::errnoText(errno))));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

Result<std::string> entryData(const Reader& r, const CentralEntry& e) {
  if (!r.has(e.offset, 30) || r.le(e.offset, 4) != 0x04034B50) return failed(invalid("bad local header for " + e.name));
  const uint64_t dataAt = e.offset + 30 + r.le(e.offset + 26, 2) + r.le(e.offset + 28, 2);
  if (!r.has(dataAt, e.compressedSize)) return failed(invalid("entry data out of range for " + e.name));
  const std::string_view raw = r.bytes(dataAt, e.compressedSize);
  std::string out;
  if (e.method == 0) {
    out = std::string(raw);
  } else if (e.method == 8) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return failed(plainError("inflate failed"));
    out.resize(e.uncompressedSize);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && zs.avail_out == 0;
    inflateEnd(&zs);
    if (!ok) return failed(invalid("bad Deflate data in " + e.name));
  } else {
    return failed(invalid(text::cat("unsupported compression method ", e.method, " in ", e.name)));
  }
  if (out.size() != e.uncompressedSize) return failed(invalid("size mismatch in " + e.name));
  if (crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != e.crc)
    return failed(invalid("CRC mismatch in " + e.name));
  return out;
}

}  // namespace

std::string unsafeNameReason(std::string_view name) {
  if (name.empty()) return "empty entry name";
  if (name.find('\0') != std::string_view::npos) return "entry name holds a NUL byte";
  if (name.find('\\') != std::string_view::npos) return "entry name holds a backslash: " + text::quote(name);
  if (name[0] == '/') return "absolute entry name: " + text::quote(name);
  std::string_view rest = name;
  if (rest.back() == '/') rest.remove_suffix(1);  // a folder entry
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg == "..") return "entry name escapes the release: " + text::quote(name);
    if (seg.empty() || seg == ".") return "malformed entry name: " + text::quote(name);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return "";
}

Status extractZip(std::string_view archive, const std::string& dest) {
  const Reader r(archive);
  auto entries = readDirectory(r);
  if (!entries) return failed(entries.error());
  uint64_t total = 0;
  for (const auto& e : *entries) {
    if (std::string why = unsafeNameReason(e.name); !why.empty()) return failed(plainError(why));
    total += e.uncompressedSize;
    if (total > kMaxExtracted) return failed(plainError("archive expands beyond the release size limit"));
  }
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  if (ec) return failed(plainError(text::cat("create ", dest, ": ", ec.message())));
  auto cleanup = [&dest] {
    std::error_code ignored;
    std::filesystem::remove_all(dest, ignored);
  };
  for (const auto& e : *entries) {
    const std::string target = dest + "/" + e.name;
    if (e.name.back() == '/') {
      std::filesystem::create_directories(target, ec);
      if (ec) {
        cleanup();
        return failed(plainError(text::cat("create ", target, ": ", ec.message())));
      }
      continue;
    }
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
    auto data = entryData(r, e);
    Status s = data ? writeNew(target, *data) : failed(data.error());
    if (ec || !s) {
      cleanup();
      return failed(ec ? plainError(text::cat("create folder for ", target, ": ", ec.message())) : s.error());
    }
  }
  return {};
}

}  // namespace vt::dev
