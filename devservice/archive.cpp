/*
 * Reads ZIP archives from memory or a file and holds them to strict rules before their content is
 * used. The central directory is found from the end of the archive and walked record by record;
 * checkDirectory judges names, total size and places, and gives a Layout of where the entries
 * start. EntryChecker::check takes an entry and that Layout, compares the local header with the
 * directory, decodes the data against its size and CRC-32, and returns where the data starts.
 * EntryStream needs that offset, since it reads content without looking at headers again. Failures
 * come back as errors in a Status or Result.
 */
#include "devservice/archive.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/zipformat.h"

namespace vt::dev {
namespace {

constexpr size_t kOutChunk = size_t{64} << 10;
constexpr size_t kInChunk = size_t{1} << 20;
// The central directory is read through a window this large; a record is
// at most 46 bytes and three 64 KiB fields.
constexpr size_t kWindow = size_t{1} << 20;
// A large entry is streamed out of the archive in pieces this large.
constexpr size_t kStreamChunk = size_t{64} << 10;

Error invalid(const std::string& why) { return plainError("not a valid ZIP archive: " + why); }

// Goes from the highest byte down, so the bytes 50 4B give 0x4B50. The cast keeps bytes from 0x80
// up from being sign-extended. At least n bytes must be readable at p, and n may be at most 8.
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
  // Written as a subtraction because at + n could wrap for values near the top of 64 bits and then
  // seem to fit.
  bool has(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  uint64_t field(uint64_t at, int n) {
    if (!has(at, static_cast<uint64_t>(n))) {
      broken_ = true;
      return 0;
    }
    return le(b_.data() + at, n);
  }
  uint64_t field(zipfmt::Field f) { return field(f.at, f.size); }
  // A range outside the record gives an empty view and, unlike field, does not mark the record
  // broken.
  std::string_view bytes(uint64_t at, uint64_t n) const { return has(at, n) ? b_.substr(at, n) : std::string_view(); }
  bool broken() const { return broken_; }

 private:
  std::string_view b_;
  bool broken_ = false;
};

// Sequential reads of a region of the archive through a window buffer.
class Window {
 public:
  // Nothing is loaded yet: have_ is 0, so the first get of any bytes fills the buffer.
  Window(ArchiveSource& a, uint64_t begin, uint64_t end) : a_(a), end_(end), buf_(new char[kWindow]), at_(begin) {}
  // The `n` bytes at `offset` (within the region), or an empty view.
  std::string_view get(uint64_t offset, size_t n) {
    if (offset > end_ || n > end_ - offset || n > kWindow) return {};
    // A request that is not wholly in the buffer reloads it from that offset on. With 1048576
    // bytes loaded from 0, 46 bytes at 1048570 run past the end, so the window moves to start at
    // 1048570. A reload overwrites what earlier views point at, so a view is good just until the
    // next get.
    if (offset < at_ || offset + n > at_ + have_) {
      at_ = offset;
      have_ = static_cast<size_t>(std::min<uint64_t>(kWindow, end_ - offset));
      if (!a_.read(at_, buf_.get(), have_)) {
        // After a failed read the buffer's content is unknown; forgetting it makes the next get
        // load again.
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
  // Each field is a tag, a size and that many bytes. Fewer than four bytes left over at the end
  // cannot hold a header and are ignored.
  for (uint64_t x = 0; x + 4 <= extraLen;) {
    namespace xf = zipfmt::extra;
    const uint64_t tag = extra.field(x + xf::kTag.at, xf::kTag.size), size = extra.field(x + xf::kSize.at, xf::kSize.size);
    if (!extra.has(x + xf::kHeaderSize, size))
      return failed(invalid("extra field runs past its header for " + text::quote(e.name)));
    if (tag == zipfmt::kZip64ExtraTag) {
      Record field(extra.bytes(x + xf::kHeaderSize, size));
      uint64_t f = 0;
      // The format fixes this order, and a value that fitted its 32 bits takes no room in the
      // field. If just the offset was 0xFFFFFFFF, the first eight bytes are the offset; f moves on
      // only past values that were taken.
      for (uint64_t* v : {&e.uncompressedSize, &e.compressedSize, &e.offset}) {
        if (*v != zipfmt::kMax32) continue;
        if (!field.has(f, 8)) return failed(invalid("zip64 field too short for " + text::quote(e.name)));
        *v = field.field(f, 8);
        f += 8;
      }
    }
    // Moves by at least the header's size, so a field of size 0 cannot stall the loop.
    x += xf::kHeaderSize + size;
  }
  return {};
}

// Where the central directory lies and how many records it claims. Once findDirectory returns one,
// offset + size is within the archive and count is at most kMaxEntries.
struct Directory {
  uint64_t count = 0, offset = 0, size = 0;
};

Result<Directory> findDirectory(ArchiveSource& a) {
  // The subtractions of kEndSize below rely on this; a shorter archive would make them wrap.
  if (a.size() < zipfmt::kEndSize) return failed(invalid("too short"));
  // The end record sits within the last bytes: its own and a comment's.
  const uint64_t tailSize = std::min<uint64_t>(a.size(), zipfmt::kEndSearch);
  std::string tail(static_cast<size_t>(tailSize), '\0');
  if (!a.read(a.size() - tailSize, tail.data(), tail.size())) return failed(invalid("cannot be read"));
  size_t end = std::string::npos;
  // Searches backwards, so the signature nearest the end of the archive is taken. The decrement in
  // the condition makes the first place tried tail.size() - kEndSize, the last one with room for a
  // whole record, and the final one 0.
  for (size_t at = tail.size() - zipfmt::kEndSize + 1; at-- > 0;) {
    if (le(tail.data() + at, 4) == zipfmt::kEndSig) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return failed(invalid("no end of central directory"));
  Record r(std::string_view(tail).substr(end));
  namespace ef = zipfmt::end;
  Directory d{r.field(ef::kEntries), r.field(ef::kDirOffset), r.field(ef::kDirSize)};
  // A field filled with ones means that the number did not fit and stands in the zip64 record. One
  // such field is enough to take all three values from there.
  if (d.count == zipfmt::kMax16 || d.size == zipfmt::kMax32 || d.offset == zipfmt::kMax32) {
    // Turns a position in the tail into one in the archive: with 200 bytes, all of them in the
    // tail, and the record at 178, endAt is 178. The zip64 locator sits directly before it and
    // says where the zip64 end record is.
    const uint64_t endAt = a.size() - tailSize + end;
    char locator[zipfmt::kLocator64Size], record[zipfmt::kEnd64Size];
    if (endAt < sizeof locator || !a.read(endAt - sizeof locator, locator, sizeof locator) ||
        le(locator, 4) != zipfmt::kLocator64Sig)
      return failed(invalid("missing zip64 locator"));
    const uint64_t at = le(locator + zipfmt::locator64::kEnd64Offset.at, zipfmt::locator64::kEnd64Offset.size);
    if (at > a.size() || a.size() - at < sizeof record || !a.read(at, record, sizeof record) ||
        le(record, 4) != zipfmt::kEnd64Sig)
      return failed(invalid("bad zip64 end record"));
    Record end64(std::string_view(record, sizeof record));
    namespace e64 = zipfmt::end64;
    d = Directory{end64.field(e64::kEntries), end64.field(e64::kDirOffset), end64.field(e64::kDirSize)};
  }
  // After this test offset + size cannot wrap, which forEachEntry relies on when it adds them.
  if (d.offset > a.size() || d.size > a.size() - d.offset) return failed(invalid("central directory out of range"));
  // Checked on the claimed count, before any record is read. It is a limit of a release and not a
  // ZIP fault, so the error is not worded as an invalid archive.
  if (d.count > kMaxEntries)
    return failed(plainError(text::cat("the archive holds ", d.count, " entries; a release holds at most ", kMaxEntries)));
  return d;
}

// Flags that mean an entry's data is encrypted: traditional encryption
// (bit 0) and strong encryption (bit 6). Nothing encrypted is served.
constexpr uint64_t kEncrypted = 0x0001 | 0x0040;
// Bit 3: the CRC-32 and sizes follow the data, and the local header's are
// not given.
constexpr uint64_t kSizesAfterData = 0x0008;

// Whether the local header at the start of `local` says what the central
// directory says of `e`: the same name, flags and method, and the same
// CRC-32 and sizes where the local header gives them. Every ZIP reader
// reads one or the other; an archive whose two disagree would show each
// reader something else, and is refused.
Status agreesWithDirectory(std::string_view local, const ZipEntry& e) {
  namespace lf = zipfmt::local;
  // Reads without a bounds check: local must hold at least the fixed part of the header.
  const auto field = [&local](zipfmt::Field f) { return le(local.data() + f.at, f.size); };
  const uint64_t flags = field(lf::kFlags), nameLen = field(lf::kNameLength);
  const std::string named = text::quote(e.name);
  // Either header's flag is enough, so a disagreement about encryption is reported as encryption.
  if ((flags | e.flags) & kEncrypted) return failed(invalid("entry " + named + " is encrypted"));
  if (nameLen != e.name.size() || local.size() < zipfmt::kLocalHeaderSize + nameLen ||
      local.substr(zipfmt::kLocalHeaderSize, nameLen) != e.name)
    return failed(invalid("the local header of " + named + " names another entry"));
  if (flags != e.flags) return failed(invalid("the local header of " + named + " has other flags"));
  if (field(lf::kMethod) != e.method) return failed(invalid("the local header of " + named + " has another method"));
  if (flags & kSizesAfterData) return {};
  // 0xFFFFFFFF in the local header says that the size is kept in a zip64 field, so it is no
  // contradiction. The CRC-32 has no such escape and must match exactly.
  const auto differs = [](uint64_t given, uint64_t central) { return given != zipfmt::kMax32 && given != central; };
  if (field(lf::kCrc) != e.crc || differs(field(lf::kCompressedSize), e.compressedSize) ||
      differs(field(lf::kSize), e.uncompressedSize))
    return failed(invalid("the local header of " + named + " has another CRC-32 or size"));
  return {};
}

// The local header of `e` and, for a small entry, all its data, read into
// `buf` (kInChunk bytes) in one read. Gives where the data starts and how
// much of the buffer is read; the data is checked to lie in the archive.
struct Fetched {
  // have can be smaller than headerLen when the local extra field is long; the buffer then holds
  // none of the data.
  uint64_t dataAt = 0;
  size_t headerLen = 0, have = 0;
};
Result<Fetched> fetchHeader(ArchiveSource& a, const ZipEntry& e, char* buf) {
  if (e.offset > a.size() || a.size() - e.offset < zipfmt::kLocalHeaderSize)
    return failed(invalid("bad local header for " + text::quote(e.name)));
  // The local extra field's length is not known yet, so 64 bytes are allowed for it. A 5-byte name
  // and 100 bytes of data ask for 30 + 5 + 64 + 100 = 199 bytes, which covers the whole entry if
  // its extra field is at most 64 bytes long.
  const uint64_t fetched = std::min<uint64_t>(
      {a.size() - e.offset, kInChunk, zipfmt::kLocalHeaderSize + e.name.size() + 64 + e.compressedSize});
  if (!a.read(e.offset, buf, static_cast<size_t>(fetched)) || le(buf, 4) != zipfmt::kLocalSig)
    return failed(invalid("bad local header for " + text::quote(e.name)));
  namespace lf = zipfmt::local;
  // The lengths come from the local header itself because its extra field may differ in length
  // from the central one; the directory alone cannot say where the data starts.
  const uint64_t headerLen = zipfmt::kLocalHeaderSize + le(buf + lf::kNameLength.at, lf::kNameLength.size) +
                             le(buf + lf::kExtraLength.at, lf::kExtraLength.size);
  if (auto s = agreesWithDirectory(std::string_view(buf, static_cast<size_t>(fetched)), e); !s) return failed(s.error());
  const uint64_t dataAt = e.offset + headerLen;
  if (dataAt > a.size() || e.compressedSize > a.size() - dataAt)
    return failed(invalid("entry data out of range for " + text::quote(e.name)));
  return Fetched{dataAt, static_cast<size_t>(headerLen), static_cast<size_t>(fetched)};
}

// A raw-Deflate inflater, reset for each entry.
struct Inflater {
  z_stream zs{};
  bool ready = false;
  // Negative window bits tell zlib to expect raw Deflate without a zlib header or trailer, as ZIP
  // stores it; 15 allows the largest window, 32 KiB.
  Inflater() { ready = inflateInit2(&zs, -15) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
  // Not copyable: zlib's internal state refers back to its z_stream, and two copies would both end
  // it.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

// Buffers and inflater are kept between calls, so checking many entries allocates them once. That
// also means one checker can work on one entry at a time.
struct EntryChecker::State {
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kInChunk);
  std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(kOutChunk);
  Inflater inflater;
};

EntryChecker::EntryChecker() : s_(std::make_unique<State>()) {}
EntryChecker::~EntryChecker() = default;

// Decodes the whole entry, hands the content to sink piece by piece if there is one, and gives the
// offset of the data. The sink gets bytes before the final size and CRC-32 are known, so what it
// has taken counts only once this succeeds.
Result<uint64_t> EntryChecker::check(ArchiveSource& a, const ZipEntry& e, const Layout& layout,
                                     const ContentSink& sink) {
  char* in = s_->in.get();
  char* out = s_->out.get();
  auto header = fetchHeader(a, e, in);
  if (!header) return failed(header.error());
  // An entry may reach up to the next entry's start, or the directory's for the last one, but not
  // past it. The sum cannot wrap, since fetchHeader has bounded both parts by the archive's size.
  if (header->dataAt + e.compressedSize > layout.endFor(e.offset))
    return failed(invalid("entries overlap at " + text::quote(e.name)));
  const Error mismatch = invalid("size mismatch in " + text::quote(e.name));
  uLong crc = crc32(0, nullptr, 0);
  uint64_t produced = 0, left = e.compressedSize, at = header->dataAt;
  // What the first read already holds of the data.
  const char* ahead = in + header->headerLen;
  // Limited to left because the first read may run on into the next entry. With 199 bytes read, a
  // 63-byte header and 100 bytes of data, 136 bytes follow the header and 100 are used. With a
  // 335-byte header nothing is ahead, and the data is read from its own offset.
  size_t aheadLen = header->headerLen < header->have
                        ? static_cast<size_t>(std::min<uint64_t>(header->have - header->headerLen, left))
                        : 0;
  // The next piece of the entry's data: what was read ahead, then reads
  // into `in`.
  const char* piece = nullptr;
  // Keeps at + left equal to the end of the data. A later read overwrites the buffer that the
  // previous piece lies in, so it may be called just when that piece is used up and left is above
  // 0.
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
    // Stored data is not compressed, so two different sizes cannot both be true.
    if (e.compressedSize != e.uncompressedSize) return failed(mismatch);
    while (left > 0) {
      size_t n;
      if (!next(n)) return failed(invalid("cannot read the data of " + text::quote(e.name)));
      if (sink) {
        if (auto s = sink(produced, piece, n); !s) return failed(s.error());
      }
      produced += n;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(piece), static_cast<uInt>(n));
    }
  } else if (e.method == zipfmt::kMethodDeflate) {
    z_stream& zs = s_->inflater.zs;
    if (!s_->inflater.ready || inflateReset(&zs) != Z_OK) return failed(plainError("inflate failed"));
    // inflateReset leaves the input count alone, and an entry that failed midway may have left
    // some; its bytes must not be fed to this one.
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
      // When the data runs out before the stream's end, inflate makes no progress and gives
      // Z_BUF_ERROR with n at 0, which is refused here.
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && n > 0))
        return failed(invalid("bad Deflate data in " + text::quote(e.name)));
      // Stops an entry that expands beyond its declared size before the excess reaches the sink.
      // With 100000 declared and 65536 produced, 34464 more bytes are allowed. The subtraction
      // cannot wrap because produced never passes the declared size.
      if (n > e.uncompressedSize - produced) return failed(mismatch);
      if (sink && n > 0) {
        if (auto s = sink(produced, out, n); !s) return failed(s.error());
      }
      produced += n;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(n));
      if (rc != Z_STREAM_END && n == 0 && zs.avail_in == 0 && left == 0)
        return failed(invalid("bad Deflate data in " + text::quote(e.name)));
    }
  } else {
    return failed(invalid(text::cat("unsupported compression method ", e.method, " in ", text::quote(e.name))));
  }
  if (produced != e.uncompressedSize) return failed(mismatch);
  if (crc != e.crc) return failed(invalid("CRC mismatch in " + text::quote(e.name)));
  return header->dataAt;
}

// Keeps the decoding position between reads. at and left describe the compressed data still to
// fetch, size and produced the content. The archive is held by reference and must outlive the
// stream.
struct EntryStream::State {
  State(ArchiveSource& a, uint16_t m, uint64_t dataOffset, uint64_t compressedSize, uint64_t total)
      : archive(a), method(m), at(dataOffset), left(compressedSize), size(total) {}
  ArchiveSource& archive;
  uint16_t method;
  uint64_t at, left, size, produced = 0;
  // Belongs to the state and not to read, because zlib may still point into it when a read returns
  // with input left over.
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kStreamChunk);
  Inflater inflater;
  bool ended = false;
};

EntryStream::EntryStream(ArchiveSource& archive, uint16_t method, uint64_t dataOffset, uint64_t compressedSize,
                         uint64_t size)
    : s_(std::make_unique<State>(archive, method, dataOffset, compressedSize, size)) {}
EntryStream::~EntryStream() = default;

// Gives between 1 and max bytes, possibly fewer than asked for, and 0 only at the end of the
// content or when max is 0. Any method but stored is treated as Deflate, so the caller must pass
// one that check accepted.
Result<size_t> EntryStream::read(char* dst, size_t max) {
  State& s = *s_;
  // The cap of 1 GiB keeps the count within zlib's 32-bit uInt; a larger request just gets a
  // shorter answer.
  max = static_cast<size_t>(std::min<uint64_t>({max, s.size - s.produced, uint64_t{1} << 30}));
  if (max == 0) return size_t{0};
  const Error broken = plainError("the stored content does not read back as it was checked");
  if (s.method == zipfmt::kMethodStored) {
    if (max > s.left || !s.archive.read(s.at, dst, max)) return failed(broken);
    s.at += max;
    s.left -= max;
    s.produced += max;
    return max;
  }
  z_stream& zs = s.inflater.zs;
  if (!s.inflater.ready) return failed(broken);
  zs.next_out = reinterpret_cast<Bytef*>(dst);
  zs.avail_out = static_cast<uInt>(max);
  // inflate may take in input without giving any output yet. Returning then would give 0, which
  // callers take for the end.
  while (zs.avail_out == max) {  // until some content comes out
    if (s.ended) return failed(broken);  // the stream ended short of the size
    if (zs.avail_in == 0) {
      if (s.left == 0) return failed(broken);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(s.left, kStreamChunk));
      if (!s.archive.read(s.at, s.in.get(), n)) return failed(broken);
      s.at += n;
      s.left -= n;
      zs.next_in = reinterpret_cast<Bytef*>(s.in.get());
      zs.avail_in = static_cast<uInt>(n);
    }
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR with no input left just asks for more, and the next turn of the loop fetches it
    // or fails if none remains.
    if (rc == Z_STREAM_END) s.ended = true;
    else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_in == 0)) return failed(broken);
  }
  const size_t n = max - zs.avail_out;
  s.produced += n;
  return n;
}

// Decodes and throws away, because a Deflate stream cannot be entered in the middle. Skipping
// 40000 bytes takes reads of at most 16384, 16384 and 7232. Going past the end is an error.
Status EntryStream::skip(uint64_t n) {
  char sink[16384];
  while (n > 0) {
    auto got = read(sink, static_cast<size_t>(std::min<uint64_t>(n, sizeof sink)));
    if (!got) return failed(got.error());
    if (*got == 0) return failed(plainError("the stored content ends early"));
    n -= *got;
  }
  return {};
}


Status MemorySource::read(uint64_t offset, char* dst, size_t n) {
  if (offset > bytes_.size() || n > bytes_.size() - offset) return failed(plainError("the archive ends early"));
  // An empty view may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (n > 0) std::memcpy(dst, bytes_.data() + offset, n);
  return {};
}

Status FileSource::read(uint64_t offset, char* dst, size_t n) {
  if (offset > size_ || n > size_ - offset) return failed(plainError("the archive ends early"));
  const auto got = fs::readFullAt(fd_, dst, n, offset, "the archive", true);
  if (!got) return failed(got.error());
  // The bounds test used the size held in size_; a file that has since become shorter gives fewer
  // bytes and is reported here.
  if (*got != n) return failed(plainError("the archive ends early"));
  return {};
}

// Calls fn in directory order and stops at its first error, which is passed on. A bad record later
// in the directory fails the walk after fn has already seen the earlier entries, so what fn
// gathers is complete only on success. Names and places are not judged here.
Status forEachEntry(ArchiveSource& archive, const std::function<Status(const ZipEntry&)>& fn) {
  auto dir = findDirectory(archive);
  if (!dir) return failed(dir.error());
  Window window(archive, dir->offset, dir->offset + dir->size);
  const uint64_t end = dir->offset + dir->size;
  uint64_t p = dir->offset;
  for (uint64_t i = 0; i < dir->count; ++i) {
    // Each record is fetched twice: first the fixed part, which gives the lengths of name, extra
    // field and comment, then the whole. The second get may move the window, so head's values are
    // copied out before it.
    Record head(window.get(p, zipfmt::kCentralHeaderSize));
    if (!head.has(0, zipfmt::kCentralHeaderSize) || head.field(0, 4) != zipfmt::kCentralSig)
      return failed(invalid("bad central directory header"));
    ZipEntry e;
    namespace cf = zipfmt::central;
    e.flags = static_cast<uint16_t>(head.field(cf::kFlags));
    e.method = static_cast<uint16_t>(head.field(cf::kMethod));
    e.crc = static_cast<uint32_t>(head.field(cf::kCrc));
    e.compressedSize = head.field(cf::kCompressedSize);
    e.uncompressedSize = head.field(cf::kSize);
    const uint64_t nameLen = head.field(cf::kNameLength), extraLen = head.field(cf::kExtraLength),
                   commentLen = head.field(cf::kCommentLength);
    e.offset = head.field(cf::kLocalOffset);
    const uint64_t recordLen = zipfmt::kCentralHeaderSize + nameLen + extraLen + commentLen;
    if (recordLen > end - p) return failed(invalid("truncated central directory"));
    Record whole(window.get(p, static_cast<size_t>(recordLen)));
    if (!whole.has(0, recordLen)) return failed(invalid("truncated central directory"));
    e.name = std::string(whole.bytes(zipfmt::kCentralHeaderSize, nameLen));
    // Must run before fn, which would otherwise see 0xFFFFFFFF in place of a large entry's real
    // sizes or offset.
    if (auto s = readZip64Extra(Record(whole.bytes(zipfmt::kCentralHeaderSize + nameLen, extraLen)), extraLen, e); !s)
      return failed(s.error());
    if (auto s = fn(e); !s) return s;
    p += recordLen;
  }
  return {};
}

// Lists the entries of an archive in memory, all or none. It does not apply the rules of
// checkDirectory, so names come as the archive gives them.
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

// Returns an empty string for a name that may be used, or else the reason for refusing it. The
// test for an empty name comes first because later steps read the first and last characters.
std::string unsafeNameReason(std::string_view name) {
  if (name.empty()) return "empty entry name";
  if (name.find('\0') != std::string_view::npos) return "entry name holds a NUL byte";
  // Taken as unsigned so that UTF-8 bytes from 0x80 up pass; as signed characters they would be
  // negative and count as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return "entry name holds a control character: " + text::quote(name);
  if (name.find('\\') != std::string_view::npos) return "entry name holds a backslash: " + text::quote(name);
  if (name[0] == '/') return "absolute entry name: " + text::quote(name);
  std::string_view rest = name;
  // Takes off one slash only: "a/" becomes "a", while "a//" keeps one and then fails on its empty
  // segment. A lone "/" was already refused as absolute.
  if (rest.back() == '/') rest.remove_suffix(1);  // a folder entry
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    // Whole segments are compared, so "a/../b" is refused at its second segment while "..a" is an
    // ordinary name.
    if (seg == "..") return "entry name escapes the release: " + text::quote(name);
    if (seg.empty() || seg == ".") return "malformed entry name: " + text::quote(name);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return "";
}

// The starts must be in ascending order, as endFor searches them by halves; checkDirectory sorts
// them first.
Layout::Layout(std::vector<uint64_t> starts, uint64_t directory) : starts_(std::move(starts)), directory_(directory) {}

// The first start strictly after this one, or the directory if there is none. With starts 0, 120
// and 300 and the directory at 450, endFor(0) is 120 and endFor(300) is 450.
uint64_t Layout::endFor(uint64_t start) const {
  const auto next = std::upper_bound(starts_.begin(), starts_.end(), start);
  return next == starts_.end() ? directory_ : *next;
}

Result<Layout> checkDirectory(ArchiveSource& archive) {
  auto dir = findDirectory(archive);
  if (!dir) return failed(dir.error());
  uint64_t total = 0;
  std::vector<uint64_t> starts;
  Status checked = forEachEntry(archive, [&total, &starts](const ZipEntry& e) -> Status {
    if (std::string why = unsafeNameReason(e.name); !why.empty()) return failed(plainError(why));
    // The builtin reports a sum that wrapped, which would otherwise look small. Declared sizes are
    // added here; EntryChecker later holds each entry it checks to its declared size.
    if (__builtin_add_overflow(total, e.uncompressedSize, &total) || total > kMaxReleaseBytes)
      return failed(plainError("archive expands beyond the release size limit"));
    starts.push_back(e.offset);
    return {};
  });
  if (!checked) return failed(checked.error());
  std::sort(starts.begin(), starts.end());
  // endFor looks past equal starts, so two entries at one place would both be allowed the same
  // bytes and their overlap would go unnoticed.
  if (std::adjacent_find(starts.begin(), starts.end()) != starts.end())
    return failed(invalid("two entries start at one place"));
  // After sorting, the last start is the largest, so testing it covers them all.
  if (!starts.empty() && starts.back() >= dir->offset) return failed(invalid("an entry lies outside the data area"));
  return Layout(std::move(starts), dir->offset);
}

}  // namespace vt::dev
