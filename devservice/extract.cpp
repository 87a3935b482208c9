/*
 * Turns a ZIP archive held in memory into a folder of files. extractZip has readDirectory list the
 * entries, checks every name and the sum of declared sizes before it touches the disk, then writes
 * the entries one after another through extractEntry. Number fields are read through Region, which
 * keeps offsets taken from the archive inside its bytes. The size limit rests on two steps
 * together: the declared sizes are summed first, and extractEntry then holds each entry to its
 * declared size. A failure after the destination is made removes that folder again.
 */
#include "devservice/extract.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <new>

#include "deployer/platform/files.h"
#include "deployer/platform/text.h"
#include "deployer/zipformat.h"

namespace vt::dev {
namespace {

constexpr size_t kOutChunk = size_t{64} << 10;
constexpr size_t kInChunk = size_t{1} << 20;

// Little-endian fields, each read only when it lies wholly inside the
// region it belongs to; a read outside marks the reader broken.
class Region {
 public:
  explicit Region(std::string_view b) : b_(b) {}
  // Testing `at` first keeps the subtraction from wrapping, and `at + n` is never formed, as it
  // could overflow with 64-bit values from the archive. With 100 bytes, at 90 and n 20, 20 <= 10
  // fails.
  bool has(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  // Goes from the last byte to the first, so the bytes 34 12 (hex) give 0x1234. A read out of
  // range gives 0, which can also be a real value, so callers check broken() or has() where the
  // difference matters.
  uint64_t le(uint64_t at, int n) {
    if (!has(at, static_cast<uint64_t>(n))) {
      broken_ = true;
      return 0;
    }
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b_[at + i]);
    return v;
  }
  // Out of range, sub and bytes give an empty result and do not set broken_. A sub-region starts
  // with its own flag, so bad reads in it do not mark its parent.
  Region sub(uint64_t at, uint64_t n) const { return has(at, n) ? Region(b_.substr(at, n)) : Region({}); }
  std::string_view bytes(uint64_t at, uint64_t n) const { return has(at, n) ? b_.substr(at, n) : std::string_view(); }
  uint64_t size() const { return b_.size(); }
  bool broken() const { return broken_; }

 private:
  std::string_view b_;
  // Once set it stays set, so a caller can do several reads and check once at the end.
  bool broken_ = false;
};

Error invalid(const std::string& why) { return plainError("not a valid ZIP archive: " + why); }

// The zip64 extra field of a central header: the values that were
// 0xFFFFFFFF, in order, each only if the field holds it.
Status readZip64Extra(Region extra, ZipEntry& e) {
  // Each field is a 2-byte tag, a 2-byte size and the data: one of size 16 at x = 0 puts the next
  // at 20. Fewer than 4 bytes left over at the end are ignored.
  for (uint64_t x = 0; x + 4 <= extra.size();) {
    const uint64_t tag = extra.le(x, 2), size = extra.le(x + 2, 2);
    if (!extra.has(x + 4, size)) return failed(invalid("extra field runs past its header for " + text::quote(e.name)));
    if (tag == zipfmt::kZip64ExtraTag) {
      Region field = extra.sub(x + 4, size);
      uint64_t f = 0;
      // The list order is the order in the field, and f moves on only for values that are present.
      // If only the offset was 0xFFFFFFFF, its 8 bytes are the first in the field.
      for (uint64_t* v : {&e.uncompressedSize, &e.compressedSize, &e.offset}) {
        if (*v != zipfmt::kMax32) continue;
        if (!field.has(f, 8)) return failed(invalid("zip64 field too short for " + text::quote(e.name)));
        *v = field.le(f, 8);
        f += 8;
      }
    }
    x += 4 + size;
  }
  return {};
}

// Finds the central directory and returns its offset and size, with the number of entries in
// `count`. The range is checked against the archive, but the count is not; readDirectory finds out
// whether that many headers are really there.
Result<std::pair<uint64_t, uint64_t>> directoryBounds(Region& r, uint64_t& count) {
  if (r.size() < zipfmt::kEndSize) return failed(invalid("too short"));
  // The end record sits within the last bytes: its own and a comment's.
  uint64_t end = 0;
  bool found = false;
  const uint64_t lowest = r.size() > zipfmt::kEndSearch ? r.size() - zipfmt::kEndSearch : 0;
  // Searches backwards from the last place where a whole end record fits. The + 1 pairs with the
  // decrement in the condition, which lets the unsigned counter reach 0 without wrapping.
  for (uint64_t at = r.size() - zipfmt::kEndSize + 1; at-- > lowest;) {
    if (r.le(at, 4) == zipfmt::kEndSig) {
      end = at;
      found = true;
      break;
    }
  }
  if (!found) return failed(invalid("no end of central directory"));
  count = r.le(end + 10, 2);
  uint64_t dirSize = r.le(end + 12, 4), dirOffset = r.le(end + 16, 4);
  // One value at its maximum is enough to mean that the real ones are in the zip64 end record. It
  // is found through the locator, which must stand directly before the end record.
  if (count == zipfmt::kMax16 || dirSize == zipfmt::kMax32 || dirOffset == zipfmt::kMax32) {
    if (end < zipfmt::kLocator64Size || r.le(end - zipfmt::kLocator64Size, 4) != zipfmt::kLocator64Sig) return failed(invalid("missing zip64 locator"));
    const uint64_t rec = r.le(end - zipfmt::kLocator64Size + 8, 8);
    if (!r.has(rec, zipfmt::kEnd64Size) || r.le(rec, 4) != zipfmt::kEnd64Sig) return failed(invalid("bad zip64 end record"));
    count = r.le(rec + 32, 8);
    dirSize = r.le(rec + 40, 8);
    dirOffset = r.le(rec + 48, 8);
  }
  if (r.broken() || !r.has(dirOffset, dirSize)) return failed(invalid("central directory out of range"));
  return std::pair{dirOffset, dirSize};
}

// Inflates (or copies) one entry's data into `fd`, never producing more than
// the entry declares, and checks size and CRC-32 at the end.
Status extractEntry(Region& r, const ZipEntry& e, int fd, const std::string& path) {
  if (r.le(e.offset, 4) != zipfmt::kLocalSig || r.broken()) return failed(invalid("bad local header for " + text::quote(e.name)));
  // The name and extra lengths come from the local header, as they can differ from those in the
  // central one. With the format's 30-byte header, offset 100, name length 8 and extra length 4,
  // the data starts at 142.
  const uint64_t dataAt = e.offset + zipfmt::kLocalHeaderSize + r.le(e.offset + 26, 2) + r.le(e.offset + 28, 2);
  if (r.broken() || !r.has(dataAt, e.compressedSize)) return failed(invalid("entry data out of range for " + text::quote(e.name)));
  std::string_view raw = r.bytes(dataAt, e.compressedSize);
  const Error mismatch = invalid("size mismatch in " + text::quote(e.name));
  uLong crc = crc32(0, nullptr, 0);
  uint64_t produced = 0;
  if (e.method == zipfmt::kMethodStored) {
    if (raw.size() != e.uncompressedSize) return failed(mismatch);
    // Pieces of at most 1 MiB keep each length within zlib's uInt.
    for (size_t at = 0; at < raw.size(); at += kInChunk) {
      const auto piece = raw.substr(at, kInChunk);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
      if (auto s = fs::writeAll(fd, piece.data(), piece.size(), path); !s) return s;
    }
    produced = raw.size();
  } else if (e.method == zipfmt::kMethodDeflate) {
    z_stream zs{};
    // Negative window bits select raw Deflate without a zlib header or checksum, which is how ZIP
    // stores it; 15 allows the full 32 KiB window.
    if (inflateInit2(&zs, -15) != Z_OK) return failed(plainError("inflate failed"));
    // Frees zlib's state on every way out, including the early error returns below.
    std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&zs, [](z_stream* z) { inflateEnd(z); });
    auto out = std::make_unique_for_overwrite<char[]>(kOutChunk);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      // New input is given only when the last piece is used up, since inflate may stop with input
      // left because the output buffer is full.
      if (zs.avail_in == 0 && !raw.empty()) {
        const auto piece = raw.substr(0, kInChunk);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        zs.avail_in = static_cast<uInt>(piece.size());
        raw.remove_prefix(piece.size());
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.get());
      zs.avail_out = static_cast<uInt>(kOutChunk);
      rc = inflate(&zs, Z_NO_FLUSH);
      const size_t n = kOutChunk - zs.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && n > 0))
        return failed(invalid("bad Deflate data in " + text::quote(e.name)));
      // `produced` never passes the declared size, so the subtraction cannot wrap. For a declared
      // 100000 bytes, a first full chunk of 65536 leaves 34464; a second chunk of 40000 is refused
      // before it is written.
      if (n > e.uncompressedSize - produced) return failed(mismatch);
      produced += n;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(out.get()), static_cast<uInt>(n));
      if (auto s = fs::writeAll(fd, out.get(), n, path); !s) return s;
      // All input is used, nothing came out and the stream has not ended: the data is cut short,
      // and more rounds could not finish it.
      if (rc != Z_STREAM_END && n == 0 && zs.avail_in == 0 && raw.empty())
        return failed(invalid("bad Deflate data in " + text::quote(e.name)));
    }
  } else {
    return failed(invalid(text::cat("unsupported compression method ", e.method, " in ", text::quote(e.name))));
  }
  // Catches a Deflate stream that ends properly but gives fewer bytes than declared.
  if (produced != e.uncompressedSize) return failed(mismatch);
  if (crc != e.crc) return failed(invalid("CRC mismatch in " + text::quote(e.name)));
  return {};
}

}  // namespace

Result<std::vector<ZipEntry>> readDirectory(std::string_view archive) {
  Region r(archive);
  uint64_t count = 0;
  auto bounds = directoryBounds(r, count);
  if (!bounds) return failed(bounds.error());
  Region dir = r.sub(bounds->first, bounds->second);
  std::vector<ZipEntry> out;
  uint64_t p = 0;
  // The count is the archive's own claim, so no memory is reserved from it. Each round needs a
  // whole header inside the directory, which ends the loop with an error if the count is too high.
  for (uint64_t i = 0; i < count; ++i) {
    if (!dir.has(p, zipfmt::kCentralHeaderSize) || dir.le(p, 4) != zipfmt::kCentralSig) return failed(invalid("bad central directory header"));
    ZipEntry e;
    e.method = static_cast<uint16_t>(dir.le(p + 10, 2));
    e.crc = static_cast<uint32_t>(dir.le(p + 16, 4));
    e.compressedSize = dir.le(p + 20, 4);
    e.uncompressedSize = dir.le(p + 24, 4);
    const uint64_t nameLen = dir.le(p + 28, 2), extraLen = dir.le(p + 30, 2), commentLen = dir.le(p + 32, 2);
    e.offset = dir.le(p + 42, 4);
    if (!dir.has(p + zipfmt::kCentralHeaderSize, nameLen + extraLen + commentLen)) return failed(invalid("truncated central directory"));
    e.name = std::string(dir.bytes(p + zipfmt::kCentralHeaderSize, nameLen));
    if (auto s = readZip64Extra(dir.sub(p + zipfmt::kCentralHeaderSize + nameLen, extraLen), e); !s)
      return failed(s.error());
    out.push_back(std::move(e));
    p += zipfmt::kCentralHeaderSize + nameLen + extraLen + commentLen;
  }
  return out;
}

std::string unsafeNameReason(std::string_view name) {
  if (name.empty()) return "empty entry name";
  if (name.find('\0') != std::string_view::npos) return "entry name holds a NUL byte";
  if (name.find('\\') != std::string_view::npos) return "entry name holds a backslash: " + text::quote(name);
  if (name[0] == '/') return "absolute entry name: " + text::quote(name);
  std::string_view rest = name;
  // Only one slash is dropped, so "a/" passes as "a", while "a//" leaves an empty segment and is
  // refused.
  if (rest.back() == '/') rest.remove_suffix(1);  // a folder entry
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    // Compares whole segments: "a/../b" is refused, but "..a" is an ordinary name.
    if (seg == "..") return "entry name escapes the release: " + text::quote(name);
    if (seg.empty() || seg == ".") return "malformed entry name: " + text::quote(name);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return "";
}

Status extractZip(std::string_view archive, const std::string& dest) {
  auto entries = readDirectory(archive);
  if (!entries) return failed(entries.error());
  uint64_t total = 0;
  for (const auto& e : *entries) {
    if (std::string why = unsafeNameReason(e.name); !why.empty()) return failed(plainError(why));
    if (__builtin_add_overflow(total, e.uncompressedSize, &total) || total > kMaxExtracted)
      return failed(plainError("archive expands beyond the release size limit"));
  }
  std::error_code ec;
  // create_directories gives false for a folder that is already there. That must be an error,
  // because the cleanup at the end deletes `dest` with all it holds.
  if (!std::filesystem::create_directories(dest, ec) || ec)
    return failed(plainError(text::cat("create ", dest, ": ", ec ? ec.message() : "already exists")));
  Region r(archive);
  auto extractAll = [&]() -> Status {
    for (const auto& e : *entries) {
      const std::string target = dest + "/" + e.name;
      if (e.name.back() == '/') {
        std::filesystem::create_directories(target, ec);
        if (ec) return failed(plainError(text::cat("create ", target, ": ", ec.message())));
        continue;
      }
      // An archive need not list a folder before the files in it, or at all.
      std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
      if (ec) return failed(plainError(text::cat("create folder for ", target, ": ", ec.message())));
      auto f = fs::createNew(target, 0644);
      if (!f) return failed(f.error());
      if (auto s = extractEntry(r, e, f->fd(), target); !s) return s;
    }
    return {};
  };
  Status s;
  // Building paths and strings can throw; catching it here lets the cleanup below run and gives
  // the caller an ordinary error.
  try {
    s = extractAll();
  } catch (const std::exception& ex) {
    s = failed(plainError(text::cat("extraction failed: ", ex.what())));
  }
  if (!s) std::filesystem::remove_all(dest, ec);
  return s;
}

}  // namespace vt::dev
