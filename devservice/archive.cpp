#include "devservice/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <filesystem>
#include <memory>
#include <new>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "deployer/platform/files.h"
#include "deployer/platform/text.h"
#include "deployer/zipformat.h"

namespace vt::dev {
namespace {

constexpr size_t kOutChunk = size_t{64} << 10;
constexpr size_t kInChunk = size_t{1} << 20;
// The central directory is read through a window this large; a record is
// at most 46 bytes and three 64 KiB fields.
constexpr size_t kWindow = size_t{1} << 20;
// Files are extracted on at most this many threads.
constexpr unsigned kWorkers = 4;

Error invalid(const std::string& why) { return plainError("not a valid ZIP archive: " + why); }

uint64_t le(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Little-endian fields of one record, each read only when it lies wholly
// inside the record; a read outside marks the record broken.
class Record {
 public:
  explicit Record(std::string_view b) : b_(b) {}
  bool has(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  uint64_t field(uint64_t at, int n) {
    if (!has(at, static_cast<uint64_t>(n))) {
      broken_ = true;
      return 0;
    }
    return le(b_.data() + at, n);
  }
  std::string_view bytes(uint64_t at, uint64_t n) const { return has(at, n) ? b_.substr(at, n) : std::string_view(); }
  bool broken() const { return broken_; }

 private:
  std::string_view b_;
  bool broken_ = false;
};

// Sequential reads of a region of the archive through a window buffer.
class Window {
 public:
  Window(ArchiveSource& a, uint64_t begin, uint64_t end) : a_(a), end_(end), buf_(new char[kWindow]), at_(begin) {}
  // The `n` bytes at `offset` (within the region), or an empty view.
  std::string_view get(uint64_t offset, size_t n) {
    if (offset > end_ || n > end_ - offset || n > kWindow) return {};
    if (offset < at_ || offset + n > at_ + have_) {
      at_ = offset;
      have_ = static_cast<size_t>(std::min<uint64_t>(kWindow, end_ - offset));
      if (!a_.read(at_, buf_.get(), have_)) {
        have_ = 0;
        return {};
      }
    }
    return std::string_view(buf_.get() + (offset - at_), n);
  }

 private:
  ArchiveSource& a_;
  uint64_t end_;
  std::unique_ptr<char[]> buf_;
  uint64_t at_;
  size_t have_ = 0;
};

// The zip64 extra field of a central header: the values that were
// 0xFFFFFFFF, in order, each only if the field holds it.
Status readZip64Extra(Record extra, uint64_t extraLen, ZipEntry& e) {
  for (uint64_t x = 0; x + 4 <= extraLen;) {
    const uint64_t tag = extra.field(x, 2), size = extra.field(x + 2, 2);
    if (!extra.has(x + 4, size)) return failed(invalid("extra field runs past its header for " + text::quote(e.name)));
    if (tag == zipfmt::kZip64ExtraTag) {
      Record field(extra.bytes(x + 4, size));
      uint64_t f = 0;
      for (uint64_t* v : {&e.uncompressedSize, &e.compressedSize, &e.offset}) {
        if (*v != zipfmt::kMax32) continue;
        if (!field.has(f, 8)) return failed(invalid("zip64 field too short for " + text::quote(e.name)));
        *v = field.field(f, 8);
        f += 8;
      }
    }
    x += 4 + size;
  }
  return {};
}

struct Directory {
  uint64_t count = 0, offset = 0, size = 0;
};

Result<Directory> findDirectory(ArchiveSource& a) {
  if (a.size() < zipfmt::kEndSize) return failed(invalid("too short"));
  // The end record sits within the last bytes: its own and a comment's.
  const uint64_t tailSize = std::min<uint64_t>(a.size(), zipfmt::kEndSearch);
  std::string tail(static_cast<size_t>(tailSize), '\0');
  if (!a.read(a.size() - tailSize, tail.data(), tail.size())) return failed(invalid("cannot be read"));
  size_t end = std::string::npos;
  for (size_t at = tail.size() - zipfmt::kEndSize + 1; at-- > 0;) {
    if (le(tail.data() + at, 4) == zipfmt::kEndSig) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return failed(invalid("no end of central directory"));
  Record r(std::string_view(tail).substr(end));
  Directory d{r.field(10, 2), r.field(16, 4), r.field(12, 4)};
  if (d.count == zipfmt::kMax16 || d.size == zipfmt::kMax32 || d.offset == zipfmt::kMax32) {
    const uint64_t endAt = a.size() - tailSize + end;
    char locator[zipfmt::kLocator64Size], record[zipfmt::kEnd64Size];
    if (endAt < sizeof locator || !a.read(endAt - sizeof locator, locator, sizeof locator) ||
        le(locator, 4) != zipfmt::kLocator64Sig)
      return failed(invalid("missing zip64 locator"));
    const uint64_t at = le(locator + 8, 8);
    if (at > a.size() || a.size() - at < sizeof record || !a.read(at, record, sizeof record) ||
        le(record, 4) != zipfmt::kEnd64Sig)
      return failed(invalid("bad zip64 end record"));
    d = Directory{le(record + 32, 8), le(record + 48, 8), le(record + 40, 8)};
  }
  if (d.offset > a.size() || d.size > a.size() - d.offset) return failed(invalid("central directory out of range"));
  if (d.count > kMaxEntries)
    return failed(plainError(text::cat("the archive holds ", d.count, " entries; a release holds at most ", kMaxEntries)));
  return d;
}

// What one extraction worker reuses from entry to entry.
struct Worker {
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kInChunk);
  std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(kOutChunk);
  z_stream zs{};
  bool ready = false;
  Worker() { ready = inflateInit2(&zs, -15) == Z_OK; }
  ~Worker() {
    if (ready) inflateEnd(&zs);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
};

// Inflates (or copies) one entry's data into `fd`, never producing more than
// the entry declares, and checks size and CRC-32 at the end.
Status extractEntry(ArchiveSource& a, const ZipEntry& e, int fd, const std::string& path, Worker& w) {
  char* in = w.in.get();
  char* out = w.out.get();
  // The local header and, for a small entry, all its data in one read.
  if (e.offset > a.size() || a.size() - e.offset < zipfmt::kLocalHeaderSize)
    return failed(invalid("bad local header for " + text::quote(e.name)));
  const uint64_t fetched = std::min<uint64_t>(
      {a.size() - e.offset, kInChunk, zipfmt::kLocalHeaderSize + e.name.size() + 64 + e.compressedSize});
  if (!a.read(e.offset, in, static_cast<size_t>(fetched)) || le(in, 4) != zipfmt::kLocalSig)
    return failed(invalid("bad local header for " + text::quote(e.name)));
  const uint64_t headerLen = zipfmt::kLocalHeaderSize + le(in + 26, 2) + le(in + 28, 2);
  const uint64_t dataAt = e.offset + headerLen;
  if (dataAt > a.size() || e.compressedSize > a.size() - dataAt)
    return failed(invalid("entry data out of range for " + text::quote(e.name)));
  const Error mismatch = invalid("size mismatch in " + text::quote(e.name));
  uLong crc = crc32(0, nullptr, 0);
  uint64_t produced = 0, left = e.compressedSize, at = dataAt;
  // What the first read already holds of the data.
  const char* ahead = in + headerLen;
  size_t aheadLen = headerLen < fetched ? static_cast<size_t>(std::min<uint64_t>(fetched - headerLen, left)) : 0;
  // The next piece of the entry's data: what was read ahead, then reads
  // into `in`.
  const char* piece = nullptr;
  auto next = [&](size_t& n) {
    if (aheadLen > 0) {
      piece = ahead;
      n = std::exchange(aheadLen, 0);
    } else {
      n = static_cast<size_t>(std::min<uint64_t>(left, kInChunk));
      if (!a.read(at, in, n)) return false;
      piece = in;
    }
    at += n;
    left -= n;
    return true;
  };
  if (e.method == zipfmt::kMethodStored) {
    if (e.compressedSize != e.uncompressedSize) return failed(mismatch);
    while (left > 0) {
      size_t n;
      if (!next(n)) return failed(invalid("cannot read the data of " + text::quote(e.name)));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece), static_cast<uInt>(n));
      if (auto s = fs::writeAll(fd, piece, n, path); !s) return s;
    }
    produced = e.compressedSize;
  } else if (e.method == zipfmt::kMethodDeflate) {
    z_stream& zs = w.zs;
    if (!w.ready || inflateReset(&zs) != Z_OK) return failed(plainError("inflate failed"));
    zs.avail_in = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (zs.avail_in == 0 && left > 0) {
        size_t n;
        if (!next(n)) return failed(invalid("cannot read the data of " + text::quote(e.name)));
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece));
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = static_cast<uInt>(kOutChunk);
      rc = inflate(&zs, Z_NO_FLUSH);
      const size_t n = kOutChunk - zs.avail_out;
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && n > 0))
        return failed(invalid("bad Deflate data in " + text::quote(e.name)));
      if (n > e.uncompressedSize - produced) return failed(mismatch);
      produced += n;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(n));
      if (auto s = fs::writeAll(fd, out, n, path); !s) return s;
      if (rc != Z_STREAM_END && n == 0 && zs.avail_in == 0 && left == 0)
        return failed(invalid("bad Deflate data in " + text::quote(e.name)));
    }
  } else {
    return failed(invalid(text::cat("unsupported compression method ", e.method, " in ", text::quote(e.name))));
  }
  if (produced != e.uncompressedSize) return failed(mismatch);
  if (crc != e.crc) return failed(invalid("CRC mismatch in " + text::quote(e.name)));
  return {};
}

}  // namespace

bool MemorySource::read(uint64_t offset, char* dst, size_t n) {
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  if (n > 0) std::memcpy(dst, bytes_.data() + offset, n);
  return true;
}

bool FileSource::read(uint64_t offset, char* dst, size_t n) {
  if (offset > size_ || n > size_ - offset) return false;
  while (n > 0) {
    const ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

Status forEachEntry(ArchiveSource& archive, const std::function<Status(const ZipEntry&)>& fn) {
  auto dir = findDirectory(archive);
  if (!dir) return failed(dir.error());
  Window window(archive, dir->offset, dir->offset + dir->size);
  const uint64_t end = dir->offset + dir->size;
  uint64_t p = dir->offset;
  for (uint64_t i = 0; i < dir->count; ++i) {
    Record head(window.get(p, zipfmt::kCentralHeaderSize));
    if (!head.has(0, zipfmt::kCentralHeaderSize) || head.field(0, 4) != zipfmt::kCentralSig)
      return failed(invalid("bad central directory header"));
    ZipEntry e;
    e.method = static_cast<uint16_t>(head.field(10, 2));
    e.crc = static_cast<uint32_t>(head.field(16, 4));
    e.compressedSize = head.field(20, 4);
    e.uncompressedSize = head.field(24, 4);
    const uint64_t nameLen = head.field(28, 2), extraLen = head.field(30, 2), commentLen = head.field(32, 2);
    e.offset = head.field(42, 4);
    const uint64_t recordLen = zipfmt::kCentralHeaderSize + nameLen + extraLen + commentLen;
    if (recordLen > end - p) return failed(invalid("truncated central directory"));
    Record whole(window.get(p, static_cast<size_t>(recordLen)));
    if (!whole.has(0, recordLen)) return failed(invalid("truncated central directory"));
    e.name = std::string(whole.bytes(zipfmt::kCentralHeaderSize, nameLen));
    if (auto s = readZip64Extra(Record(whole.bytes(zipfmt::kCentralHeaderSize + nameLen, extraLen)), extraLen, e); !s)
      return failed(s.error());
    if (auto s = fn(e); !s) return s;
    p += recordLen;
  }
  return {};
}

Result<std::vector<ZipEntry>> readDirectory(std::string_view archive) {
  MemorySource source(archive);
  std::vector<ZipEntry> out;
  if (auto s = forEachEntry(source, [&out](const ZipEntry& e) -> Status {
        out.push_back(e);
        return {};
      });
      !s)
    return failed(s.error());
  return out;
}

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
  MemorySource source(archive);
  return extractZip(source, dest);
}

Status extractZip(ArchiveSource& archive, const std::string& dest) {
  // First every entry is checked, so a refused archive writes nothing.
  uint64_t total = 0;
  Status checked = forEachEntry(archive, [&total](const ZipEntry& e) -> Status {
    if (std::string why = unsafeNameReason(e.name); !why.empty()) return failed(plainError(why));
    if (__builtin_add_overflow(total, e.uncompressedSize, &total) || total > kMaxExtracted)
      return failed(plainError("archive expands beyond the release size limit"));
    return {};
  });
  if (!checked) return checked;
  if (::mkdir(dest.c_str(), 0755) != 0)
    return failed(plainError(text::cat("create ", dest, ": ", text::errnoText(errno))));
  Status s;
  try {
    // Then the folders, each made once (a release's folders are few beside
    // its files) ...
    std::set<std::string> made;
    s = forEachEntry(archive, [&](const ZipEntry& e) -> Status {
      for (size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1)) {
        std::string folder = e.name.substr(0, slash);
        if (made.count(folder)) continue;
        const std::string path = dest + "/" + folder;
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
          return failed(plainError(text::cat("create ", path, ": ", text::errnoText(errno))));
        made.insert(std::move(folder));
      }
      return {};
    });
    // ... and the files, on a few threads at once: creating many small
    // files is the kernel's work, and it goes on on every core. Each worker
    // takes every n-th entry; the first failure stops them all.
    if (s) {
      const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kWorkers);
      std::mutex mu;
      std::atomic<bool> stop{false};
      auto work = [&](unsigned index) {
        Worker w;
        uint64_t i = 0;
        Status mine = forEachEntry(archive, [&](const ZipEntry& e) -> Status {
          if (stop) return failed(plainError("stopped"));
          if (i++ % workers != index || e.name.back() == '/') return {};
          const std::string target = dest + "/" + e.name;
          auto f = fs::createNew(target, 0644);
          if (!f) return failed(f.error());
          return extractEntry(archive, e, f->fd(), target, w);
        });
        if (!mine && !stop.exchange(true)) {
          std::lock_guard<std::mutex> lock(mu);
          s = mine;
        }
      };
      std::vector<std::thread> threads;
      for (unsigned t = 1; t < workers; ++t) threads.emplace_back(work, t);
      work(0);
      for (auto& t : threads) t.join();
    }
  } catch (const std::exception& ex) {
    s = failed(plainError(text::cat("extraction failed: ", ex.what())));
  }
  if (!s) {
    std::error_code ec;
    std::filesystem::remove_all(dest, ec);
  }
  return s;
}

}  // namespace vt::dev
