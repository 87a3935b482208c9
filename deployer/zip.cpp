#include "deployer/zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <new>

#include "deployer/platform/text.h"

namespace vt {
namespace zipfmt {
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

constexpr uint32_t kLocalSig = 0x04034B50;
constexpr uint32_t kDescriptorSig = 0x08074B50;
constexpr uint32_t kCentralSig = 0x02014B50;
constexpr uint32_t kEndSig = 0x06054B50;
constexpr uint32_t kEnd64Sig = 0x06064B50;
constexpr uint32_t kLocator64Sig = 0x07064B50;
constexpr uint16_t kZip64ExtraTag = 0x0001;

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
  Fields<30>()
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
  Fields<46>()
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
      .u16(extra ? 28 : 0)                               // extra field length
      .u16(0)                                            // file comment length
      .u16(0)                                            // disk number start
      .u16(0)                                            // internal attributes
      .u32(0)                                            // external attributes
      .u32(e.offset > kMax32 ? kMax32 : static_cast<uint32_t>(e.offset))
      .appendTo(out);
  out.append(e.name.data(), e.name.size());
  if (extra) {
    Fields<28>()
        .u16(kZip64ExtraTag)
        .u16(24)  // data size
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
    Fields<56>()
        .u32(kEnd64Sig)
        .u64(44)  // size of the rest of the record
        .u16(kVersion45)  // version made by
        .u16(kVersion45)  // version needed
        .u32(0)           // number of this disk
        .u32(0)           // disk of the central directory
        .u64(entries)     // entries on this disk
        .u64(entries)     // total entries
        .u64(dirSize)
        .u64(dirOffset)
        .appendTo(out);
    Fields<20>()
        .u32(kLocator64Sig)
        .u32(0)  // disk of the zip64 end record
        .u64(end64Offset)
        .u32(1)  // total number of disks
        .appendTo(out);
  }
  Fields<22>()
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

}  // namespace zipfmt

namespace {

// Small files are compressed in one call with libdeflate, which is several
// times faster than zlib; a file that outgrows this much pending input is
// streamed through zlib instead, so no file is ever held whole.
constexpr size_t kWholeLimit = size_t{4} << 20;
constexpr size_t kReadChunk = size_t{256} << 10;

// Already-compressed content (images, fonts, video) comes out of a level-5
// Deflate as stored blocks anyway, after a costly search for matches. Three
// small samples compressed at the fastest level tell such content apart, and
// it is then written as stored blocks directly.
constexpr size_t kSample = 4096;
constexpr size_t kMinSampled = 4 * kSample;

bool looksIncompressible(libdeflate_compressor* fast, std::string_view data) {
  if (data.size() < kMinSampled) return false;
  char out[kSample + 64];
  for (size_t at : {size_t{0}, data.size() / 2, data.size() - kSample}) {
    const size_t n = libdeflate_deflate_compress(fast, data.data() + at, kSample, out, sizeof out);
    if (n == 0 || n < kSample * 97 / 100) return false;
  }
  return true;
}

// A raw Deflate stream of stored blocks (BTYPE 00), each up to 65,535 bytes.
void storedBlocks(ByteBuffer& out, std::string_view data) {
  do {
    const size_t n = std::min<size_t>(data.size(), 0xFFFF);
    const bool last = n == data.size();
    char header[5] = {static_cast<char>(last ? 1 : 0),  // BFINAL, BTYPE 00, padding to the byte boundary
                      static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),       // LEN
                      static_cast<char>(~n & 0xFF), static_cast<char>((~n >> 8) & 0xFF)};  // NLEN
    out.append(header, sizeof header);
    out.append(data.data(), n);
    data.remove_prefix(n);
  } while (!data.empty());
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Error osError(const char* op, const std::string& path, int errnum) {
  return plainError(text::cat(op, " ", path, ": ", text::errnoText(errnum)));
}

}  // namespace

struct ZipWriter::Deflater {
  libdeflate_compressor* whole = libdeflate_alloc_compressor(5);
  libdeflate_compressor* fast = libdeflate_alloc_compressor(1);
  z_stream stream{};
  bool streaming = false;
  std::string pending;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t dataStart = 0;

  ~Deflater() {
    if (whole != nullptr) libdeflate_free_compressor(whole);
    if (fast != nullptr) libdeflate_free_compressor(fast);
    if (streaming) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter(ByteBuffer& out) : out_(out), deflater_(std::make_unique<Deflater>()) {
  if (deflater_->whole == nullptr || deflater_->fast == nullptr) throw std::bad_alloc();
}

ZipWriter::~ZipWriter() = default;

Status ZipWriter::create(const std::string& name) {
  if (inEntry_) {
    if (auto s = finishEntry(); !s) return s;
  }
  if (name.size() > zipfmt::kMax16) return failed(plainError(text::cat("zip: name too long: ", name)));
  zipfmt::Entry e;
  e.name = name;
  e.flags = zipfmt::flagsFor(name);
  e.offset = out_.size();
  zipfmt::localHeader(out_, e);
  entries_.push_back(std::move(e));
  Deflater& d = *deflater_;
  d.pending.clear();
  d.crc = 0;
  d.size = 0;
  d.dataStart = out_.size();
  inEntry_ = true;
  return {};
}

Status ZipWriter::deflateSome(const char* data, size_t n, bool finish) {
  z_stream& zs = deflater_->stream;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs.avail_in = static_cast<uInt>(n);
  for (;;) {
    const size_t room = std::max<size_t>(n + n / 8 + 64, 64 << 10);
    zs.next_out = reinterpret_cast<Bytef*>(out_.reserveTail(room));
    zs.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
    out_.commit(room - zs.avail_out);
    if (rc == Z_STREAM_END) return {};
    if (rc != Z_OK && rc != Z_BUF_ERROR) return failed(plainError("zip: deflate failed"));
    if (!finish && zs.avail_in == 0 && zs.avail_out != 0) return {};
  }
}

Status ZipWriter::write(const char* data, size_t n) {
  Deflater& d = *deflater_;
  d.crc = libdeflate_crc32(d.crc, data, n);
  d.size += n;
  if (d.streaming) return deflateSome(data, n, false);
  if (d.pending.size() + n <= kWholeLimit) {
    d.pending.append(data, n);
    return {};
  }
  // Too large to compress in one call: switch this entry to streaming.
  d.stream = z_stream{};
  if (deflateInit2(&d.stream, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return failed(plainError("zip: deflate failed"));
  d.streaming = true;
  if (auto s = deflateSome(d.pending.data(), d.pending.size(), false); !s) return s;
  d.pending.clear();
  return deflateSome(data, n, false);
}

Status ZipWriter::finishEntry() {
  Deflater& d = *deflater_;
  if (d.streaming) {
    auto s = deflateSome(nullptr, 0, true);
    deflateEnd(&d.stream);
    d.streaming = false;
    if (!s) return s;
  } else if (looksIncompressible(d.fast, d.pending)) {
    storedBlocks(out_, d.pending);
  } else {
    const size_t bound = libdeflate_deflate_compress_bound(d.whole, d.pending.size());
    char* dst = out_.reserveTail(bound);
    const size_t produced = libdeflate_deflate_compress(d.whole, d.pending.data(), d.pending.size(), dst, bound);
    if (produced == 0) return failed(plainError("zip: deflate failed"));
    out_.commit(produced);
  }
  zipfmt::Entry& e = entries_.back();
  e.crc = d.crc;
  e.uncompressedSize = d.size;
  e.compressedSize = out_.size() - d.dataStart;
  zipfmt::dataDescriptor(out_, e);
  inEntry_ = false;
  return {};
}

Status ZipWriter::close() {
  if (inEntry_) {
    if (auto s = finishEntry(); !s) return s;
  }
  const uint64_t dirOffset = out_.size();
  for (const zipfmt::Entry& e : entries_) zipfmt::centralHeader(out_, e);
  zipfmt::endRecords(out_, entries_.size(), out_.size() - dirOffset, dirOffset);
  return {};
}

Result<bool> addZipEntry(ZipWriter& w, const std::string& /*folder*/, const std::string& entryPath,
                         const std::string& entryName, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (auto s = w.create(entryName); !s) return failed(s.error());
  const int fd = ::open(entryPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failed(osError("open", entryPath, errno));
  static thread_local std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed(osError("read", entryPath, err));
    }
    if (auto s = w.write(chunk.data(), static_cast<size_t>(n)); !s) {
      ::close(fd);
      return failed(s.error());
    }
  }
  ::close(fd);
  return true;
}

namespace {

using WalkFn = std::function<Status(const std::string& path, const std::string& name, const struct stat* st,
                                    const Error* err)>;

// Depth-first, pre-order; names sorted by bytes within each folder; links
// are reported, never followed.
Status walkFrom(const std::string& path, const std::string& name, const struct stat& st, const WalkFn& fn) {
  if (!S_ISDIR(st.st_mode)) return fn(path, name, &st, nullptr);
  std::vector<std::string> names;
  std::optional<Error> listErr;
  if (DIR* dir = ::opendir(path.c_str()); dir == nullptr) {
    listErr = osError("open", path, errno);
  } else {
    errno = 0;
    while (const dirent* ent = ::readdir(dir)) {
      const std::string n = ent->d_name;
      if (n != "." && n != "..") names.push_back(n);
      errno = 0;
    }
    if (errno != 0) listErr = osError("readdirent", path, errno);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
  }
  if (auto s = fn(path, name, &st, listErr ? &*listErr : nullptr); !s) return s;
  for (const std::string& n : names) {
    const std::string child = joinPath(path, n);
    const std::string childName = name.empty() ? n : name + "/" + n;
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) {
      const Error e = osError("lstat", child, errno);
      if (auto s = fn(child, childName, nullptr, &e); !s) return s;
      continue;
    }
    if (auto s = walkFrom(child, childName, cst, fn); !s) return s;
  }
  return {};
}

}  // namespace

Result<struct stat> checkPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return failed(errf("path_error", text::cat("cannot read ", path, ": stat ", path, ": ", text::errnoText(errno))));
  if (S_ISDIR(st.st_mode)) return st;
  if (text::hasSuffix(text::toLower(path), ".zip")) return st;
  return failed(errf("path_error",
                     text::cat(path, " is a file but not a .zip (pass a folder to zip, or a .zip to upload)")));
}

Result<ByteBuffer> zipDir(const std::string& folder) {
  try {
    ByteBuffer buf;
    ZipWriter writer(buf);
    size_t added = 0;
    const WalkFn fn = [&](const std::string& path, const std::string& name, const struct stat* st,
                          const Error* err) -> Status {
      if (err != nullptr) return failed(*err);
      auto r = addZipEntry(writer, folder, path, name, *st);
      if (!r) return failed(r.error());
      if (*r) ++added;
      return {};
    };
    // The folder argument is the user's own choice, so a link given there is
    // followed; links inside it never are.
    struct stat root;
    if (::stat(folder.c_str(), &root) != 0) return failed(osError("stat", folder, errno));
    if (auto s = walkFrom(folder, "", root, fn); !s) return failed(s.error());
    if (auto s = writer.close(); !s) return failed(s.error());
    if (added == 0) return failed(errf("path_error", text::cat("nothing to deploy: ", folder, " has no files")));
    return buf;
  } catch (const std::bad_alloc&) {
    return failed(plainError(text::cat("zip ", folder, ": out of memory")));
  }
}

Result<ByteBuffer> bundle(const std::string& path) {
  auto st = checkPath(path);
  if (!st) return failed(st.error());
  if (S_ISDIR(st->st_mode)) return zipDir(path);
  const auto cannotRead = [&path](const char* op, int err) {
    return errf("path_error", text::cat("cannot read ", path, ": ", op, " ", path, ": ", text::errnoText(err)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(cannotRead("open", errno));
  try {
    ByteBuffer buf;
    for (;;) {
      char* dst = buf.reserveTail(kReadChunk * 4);
      const ssize_t n = ::read(fd, dst, kReadChunk * 4);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return failed(cannotRead("read", err));
      }
      buf.commit(static_cast<size_t>(n));
    }
    ::close(fd);
    return buf;
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return failed(errf("path_error", text::cat("cannot read ", path, ": out of memory")));
  }
}

}  // namespace vt
