#include "deployer/zip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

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

// Files up to this size are read whole and compressed in one libdeflate
// call, several times faster than zlib. Larger ones are sampled on their
// first part and streamed: as stored blocks when already compressed, else
// through zlib, so no file is ever held whole.
constexpr size_t kWholeLimit = size_t{4} << 20;
constexpr size_t kStreamChunk = size_t{256} << 10;
constexpr size_t kStoredBlock = 0xFFFF;

// Already-compressed content (images, fonts, video) comes out of a level-5
// Deflate as stored blocks anyway, after a costly search for matches. Three
// small samples compressed at the fastest level tell such content apart, and
// it is then written as stored blocks directly.
constexpr size_t kSample = 4096;
constexpr size_t kMinSampled = 4 * kSample;

// Text (HTML, CSS, JS, JSON, SVG) uses a small alphabet: far fewer distinct
// byte values in a sample than compressed data, which uses nearly all 256.
// Counting them is much cheaper than compressing the sample.
constexpr int kTextAlphabet = 160;

bool smallAlphabet(std::string_view sample) {
  std::array<bool, 256> seen{};
  int distinct = 0;
  for (unsigned char c : sample) {
    distinct += !seen[c];
    seen[c] = true;
  }
  return distinct < kTextAlphabet;
}

bool looksIncompressible(libdeflate_compressor* fast, std::string_view data) {
  if (data.size() < kMinSampled) return false;
  if (smallAlphabet(data.substr(0, kSample))) return false;
  char out[kSample + 64];
  for (size_t at : {size_t{0}, data.size() / 2, data.size() - kSample}) {
    const size_t n = libdeflate_deflate_compress(fast, data.data() + at, kSample, out, sizeof out);
    if (n == 0 || n < kSample * 97 / 100) return false;
  }
  return true;
}

// The 5-byte header of a stored block (BTYPE 00) of `n` bytes, up to 65,535.
void storedHeader(char* at, size_t n, bool last) {
  at[0] = static_cast<char>(last ? 1 : 0);  // BFINAL, BTYPE 00, padding to the byte boundary
  at[1] = static_cast<char>(n & 0xFF);       // LEN
  at[2] = static_cast<char>(n >> 8);
  at[3] = static_cast<char>(~n & 0xFF);      // NLEN
  at[4] = static_cast<char>((~n >> 8) & 0xFF);
}

// `data` as stored blocks, copied once into `out`; the last block is final
// when `last`.
void storedBlocks(ByteBuffer& out, std::string_view data, bool last) {
  do {
    const size_t n = std::min(data.size(), kStoredBlock);
    char* dst = out.reserveTail(5 + n);
    storedHeader(dst, n, last && n == data.size());
    std::memcpy(dst + 5, data.data(), n);
    out.commit(5 + n);
    data.remove_prefix(n);
  } while (!data.empty());
}

class MemoryReader final : public fs::Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<size_t> read(char* dst, size_t n) override {
    n = std::min(n, data_.size());
    std::memcpy(dst, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

}  // namespace

struct ZipWriter::Deflater {
  libdeflate_compressor* whole = libdeflate_alloc_compressor(5);
  libdeflate_compressor* fast = libdeflate_alloc_compressor(1);
  z_stream stream{};
  bool streamReady = false;
  // Where a file's bytes are read to: whole files, and the chunks of a
  // streamed one. One more byte than the whole-file limit tells the two apart.
  std::unique_ptr<char[]> input = std::make_unique_for_overwrite<char[]>(kWholeLimit + 1);

  ~Deflater() {
    if (whole != nullptr) libdeflate_free_compressor(whole);
    if (fast != nullptr) libdeflate_free_compressor(fast);
    if (streamReady) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter(ByteBuffer& out) : out_(out), deflater_(std::make_unique<Deflater>()) {
  if (deflater_->whole == nullptr || deflater_->fast == nullptr) throw std::bad_alloc();
  if (deflateInit2(&deflater_->stream, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  deflater_->streamReady = true;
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
  inEntry_ = true;
  hasData_ = false;
  return {};
}

Status ZipWriter::write(const char* data, size_t n) {
  MemoryReader in(std::string_view(data, n));
  return copyFrom(in);
}

Status ZipWriter::copyFrom(fs::Reader& in) {
  if (!inEntry_ || hasData_) return failed(plainError("zip: an entry's content is written once, after create"));
  Deflater& d = *deflater_;
  zipfmt::Entry& e = entries_.back();
  const uint64_t dataStart = out_.size();
  auto got = in.read(d.input.get(), kWholeLimit + 1);
  if (!got) return failed(got.error());
  const std::string_view first(d.input.get(), *got);
  uint32_t crc = libdeflate_crc32(0, first.data(), first.size());
  uint64_t size = first.size();
  Status s;
  if (first.size() <= kWholeLimit) {
    if (looksIncompressible(d.fast, first)) {
      storedBlocks(out_, first, true);
    } else {
      const size_t bound = libdeflate_deflate_compress_bound(d.whole, first.size());
      const size_t produced = libdeflate_deflate_compress(d.whole, first.data(), first.size(), out_.reserveTail(bound), bound);
      if (produced == 0) return failed(plainError("zip: deflate failed"));
      out_.commit(produced);
    }
  } else if (looksIncompressible(d.fast, first)) {
    s = streamStored(in, first, crc, size);
  } else {
    s = streamDeflated(in, first, crc, size);
  }
  if (!s) return s;
  e.crc = crc;
  e.uncompressedSize = size;
  e.compressedSize = out_.size() - dataStart;
  hasData_ = true;
  return {};
}

// The rest of an already-compressed file, read straight into the archive
// between block headers, then an empty final block.
Status ZipWriter::streamStored(fs::Reader& in, std::string_view first, uint32_t& crc, uint64_t& size) {
  storedBlocks(out_, first, false);
  for (;;) {
    char* dst = out_.reserveTail(5 + kStoredBlock);
    auto n = in.read(dst + 5, kStoredBlock);
    if (!n) return failed(n.error());
    if (*n == 0) break;
    storedHeader(dst, *n, false);
    crc = libdeflate_crc32(crc, dst + 5, *n);
    size += *n;
    out_.commit(5 + *n);
    if (*n < kStoredBlock) break;
  }
  char* end = out_.reserveTail(5);
  storedHeader(end, 0, true);
  out_.commit(5);
  return {};
}

// A large compressible file through zlib, read in chunks into the input
// buffer that the first part came in.
Status ZipWriter::streamDeflated(fs::Reader& in, std::string_view first, uint32_t& crc, uint64_t& size) {
  Deflater& d = *deflater_;
  if (deflateReset(&d.stream) != Z_OK) return failed(plainError("zip: deflate failed"));
  std::string_view chunk = first;
  for (bool last = false;;) {
    if (auto s = deflateSome(chunk, last); !s) return s;
    if (last) return {};
    auto n = in.read(d.input.get(), kStreamChunk);
    if (!n) return failed(n.error());
    chunk = std::string_view(d.input.get(), *n);
    crc = libdeflate_crc32(crc, chunk.data(), chunk.size());
    size += *n;
    last = *n < kStreamChunk;
  }
}

Status ZipWriter::deflateSome(std::string_view data, bool finish) {
  z_stream& zs = deflater_->stream;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    const size_t room = std::max<size_t>(data.size() + data.size() / 8 + 64, 64 << 10);
    zs.next_out = reinterpret_cast<Bytef*>(out_.reserveTail(room));
    zs.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
    out_.commit(room - zs.avail_out);
    if (rc == Z_STREAM_END) return {};
    if (rc != Z_OK && rc != Z_BUF_ERROR) return failed(plainError("zip: deflate failed"));
    if (!finish && zs.avail_in == 0 && zs.avail_out != 0) return {};
  }
}

Status ZipWriter::finishEntry() {
  // An entry that was given no content holds an empty file.
  if (!hasData_) {
    MemoryReader empty({});
    if (auto s = copyFrom(empty); !s) return s;
  }
  zipfmt::Entry& e = entries_.back();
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

Result<bool> addZipEntry(ZipWriter& w, fs::Folder& parent, const std::string& name, const std::string& entryName,
                         const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  // Opened before the entry starts: a file replaced since the walk looked
  // (by a FIFO, a device, a folder, a link) is skipped like any other
  // entry that is not a regular file.
  auto reader = parent.openFile(name, st);
  if (!reader) return failed(reader.error());
  if (!*reader) return false;
  if (auto s = w.create(entryName); !s) return failed(s.error());
  if (auto s = w.copyFrom(**reader); !s) return failed(s.error());
  return true;
}

namespace {

// The status a listing tells of an entry's type, when it tells one: enough
// to skip what is not a regular file and to descend into folders. The
// file itself is checked again when it is opened.
std::optional<struct stat> statusFromListing(fs::Listed::Kind kind) {
  struct stat st {};
  switch (kind) {
    case fs::Listed::Kind::regular: st.st_mode = S_IFREG; return st;
    case fs::Listed::Kind::folder: st.st_mode = S_IFDIR; return st;
    case fs::Listed::Kind::other: st.st_mode = S_IFLNK; return st;  // a link, pipe, socket or device: skipped
    case fs::Listed::Kind::unknown: return std::nullopt;
  }
  return std::nullopt;
}

// A repository's history is never published: a version-control folder
// (or the ".git" file of a worktree) is left out wherever it stands. Every
// other name, dotfiles such as ".well-known" included, is packed.
bool versionControl(std::string_view name) { return name == ".git" || name == ".hg" || name == ".svn"; }

// Adds every regular file below `folder`, whose entry names start with
// `prefix`: depth-first, pre-order, names sorted by bytes within each
// folder. Every folder and file is opened relative to its parent's open
// descriptor and never through a link, so nothing outside the tree is read
// even when a folder is swapped for a link while it is walked.
Status addFolder(ZipWriter& w, fs::Folder& folder, const std::string& prefix, size_t& added) {
  auto names = folder.list();
  if (!names) return failed(names.error());
  std::sort(names->begin(), names->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const fs::Listed& n : *names) {
    if (versionControl(n.name)) continue;
    const std::string entryName = prefix + n.name;
    auto st = statusFromListing(n.kind);
    if (!st) {
      auto read = folder.status(n.name);
      if (!read) return failed(read.error());
      st = *read;
    }
    if (S_ISDIR(st->st_mode)) {
      auto sub = folder.openFolder(n.name);
      if (!sub) return failed(sub.error());
      if (!*sub) continue;  // no longer a folder: skipped like a link
      if (auto s = addFolder(w, **sub, entryName + "/", added); !s) return s;
      continue;
    }
    auto r = addZipEntry(w, folder, n.name, entryName, *st);
    if (!r) return failed(r.error());
    if (*r) ++added;
  }
  return {};
}

}  // namespace

Result<struct stat> checkPath(const std::string& path, fs::FileSystem& files) {
  auto st = files.status(path, true);
  if (!st) return failed(errf(code::kPathError, text::cat("cannot read ", path, ": ", st.error().text())));
  if (S_ISDIR(st->st_mode)) return st;
  if (!text::hasSuffix(text::toLower(path), ".zip"))
    return failed(errf(code::kPathError,
                       text::cat(path, " is a file but not a .zip (pass a folder to zip, or a .zip to upload)")));
  // A FIFO or a device would block the read or never end it.
  if (!S_ISREG(st->st_mode)) return failed(errf(code::kPathError, text::cat("cannot read ", path, ": not a regular file")));
  return st;
}

Result<ByteBuffer> zipDir(const std::string& folder, fs::FileSystem& files) {
  try {
    ByteBuffer buf;
    ZipWriter writer(buf);
    size_t added = 0;
    // The folder argument is the user's own choice, so a link given there is
    // followed; links inside it never are.
    auto root = files.openFolder(folder);
    if (!root) return failed(root.error());
    if (auto s = addFolder(writer, **root, "", added); !s) return failed(s.error());
    if (auto s = writer.close(); !s) return failed(s.error());
    if (added == 0) return failed(errf(code::kPathError, text::cat("nothing to deploy: ", folder, " has no files")));
    return buf;
  } catch (const std::bad_alloc&) {
    return failed(plainError(text::cat("zip ", folder, ": out of memory")));
  }
}

Result<ByteBuffer> bundle(const std::string& path, fs::FileSystem& files) {
  auto st = checkPath(path, files);
  if (!st) return failed(st.error());
  if (S_ISDIR(st->st_mode)) return zipDir(path, files);
  const auto cannotRead = [&path](const Error& e) {
    return failed(errf(code::kPathError, text::cat("cannot read ", path, ": ", e.text())));
  };
  // Opened without blocking and refused unless it is a regular file; read
  // to exactly the size it had when opened, so the upload is a snapshot
  // that a file growing meanwhile cannot grow.
  auto file = files.openWhole(path);
  if (!file) return cannotRead(file.error());
  try {
    ByteBuffer buf;
    const size_t size = static_cast<size_t>(file->size);
    auto n = file->reader->read(buf.reserveTail(size), size);
    if (!n) return cannotRead(n.error());
    if (*n != size) return cannotRead(plainError(text::cat("the file shrank from ", size, " to ", *n, " bytes while it was read")));
    buf.commit(size);
    return buf;
  } catch (const std::bad_alloc&) {
    return failed(errf(code::kPathError, text::cat("cannot read ", path, ": out of memory")));
  }
}

}  // namespace vt
