#include "deployer/compress.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace vt::deflating {
namespace {

// A stored block carries at most this many bytes.
constexpr size_t kStoredBlock = 0xFFFF;
// The header of a stored block: BFINAL and BTYPE, then LEN and NLEN.
constexpr size_t kStoredHeader = 5;

// Content in a format that is compressed already (photos, video, fonts,
// archives) is known by its first bytes, as `file` and browsers sniff it,
// before any sample is looked at: its header (EXIF, an ICC profile, PNG
// chunks, MP4 boxes) compresses well and would mislead a sample there.
bool compressedFormat(std::string_view head) {
  const auto at = [head](size_t offset, std::string_view signature) {
    return head.size() >= offset + signature.size() && head.substr(offset, signature.size()) == signature;
  };
  using namespace std::string_view_literals;
  if (at(4, "ftyp"sv)) return true;  // ISO media: MP4, MOV, M4A, AVIF, HEIF
  if (head.empty()) return false;
  // Every other signature is told apart by its first byte, so a file is
  // compared with one or two of them.
  switch (head[0]) {
    case '\xFF': return at(0, "\xFF\xD8\xFF"sv);                          // JPEG
    case '\x89': return at(0, "\x89PNG\r\n\x1A\n"sv);                  // PNG
    case 'G': return at(0, "GIF87a"sv) || at(0, "GIF89a"sv);            // GIF
    case 'R': return at(0, "RIFF"sv) && at(8, "WEBP"sv);                // WebP
    case '\x1A': return at(0, "\x1A\x45\xDF\xA3"sv);                   // WebM, Matroska
    case 'w': return at(0, "wOFF"sv) || at(0, "wOF2"sv);                // WOFF, WOFF2
    case 'O': return at(0, "OggS"sv);                                   // Ogg: Vorbis, Opus, Theora
    case 'I': return at(0, "ID3"sv);                                    // MP3 with its tag
    case 'f': return at(0, "fLaC"sv);                                   // FLAC
    case '\x1F': return at(0, "\x1F\x8B"sv);                           // gzip
    case 'P': return at(0, "PK\x03\x04"sv);                             // ZIP, and the formats built on it
    case '\xFD': return at(0, "\xFD" "7zXZ\x00"sv);                    // xz
    case '\x28': return at(0, "\x28\xB5\x2F\xFD"sv);                   // zstd
    case '7': return at(0, "7z\xBC\xAF\x27\x1C"sv);                     // 7z
    case 'B': return at(0, "BZh"sv);                                    // bzip2
    default: return false;
  }
}

// Other content is judged on a few small samples away from its start,
// compressed at the fastest level: a sample that does not shrink below this
// share of its size counts as already compressed, and most samples decide.
constexpr size_t kSample = 4096;
constexpr size_t kMinSampled = 4 * kSample;
constexpr size_t kStoredIfPercentAbove = 97;
constexpr int kSamples = 3;
constexpr int kFastLevel = 1;

// Text (HTML, CSS, JS, JSON, SVG) uses a small alphabet: far fewer distinct
// byte values in a sample than compressed data, which uses nearly all 256.
// Counting them is much cheaper than compressing the sample.
constexpr int kTextAlphabet = 160;

// The least room zlib is given for its output at a time.
constexpr size_t kMinDeflateRoom = size_t{64} << 10;

bool smallAlphabet(std::string_view sample) {
  std::array<bool, 256> seen{};
  int distinct = 0;
  for (unsigned char c : sample) {
    distinct += !seen[c];
    seen[c] = true;
    // Compressed data gets there in a few hundred bytes: the rest of the
    // sample cannot make the alphabet smaller.
    if (distinct == kTextAlphabet) return false;
  }
  return true;
}

bool incompressibleSample(libdeflate_compressor* fast, std::string_view sample) {
  if (smallAlphabet(sample)) return false;
  char out[kSample + 64];
  const size_t n = libdeflate_deflate_compress(fast, sample.data(), sample.size(), out, sizeof out);
  return n == 0 || n >= kSample * kStoredIfPercentAbove / 100;
}

// The most of its start that compressedFormat looks at.
constexpr size_t kSignature = 16;

// Whether content of `size` bytes (a file's, or its first part) is
// compressed already, judged on its first bytes and a few samples, each
// the `n` bytes from `offset` that `at(offset, n)` gives.
template <class At>
bool looksIncompressible(libdeflate_compressor* fast, size_t size, At at) {
  if (compressedFormat(at(0, std::min(size, kSignature)))) return true;
  if (size < kMinSampled) return false;
  // At a quarter, a half and three quarters: clear of a header at the start
  // and of an index at the end.
  const size_t span = size - kSample;
  int votes = 0;
  for (int i = 1; i <= kSamples; ++i) {
    votes += incompressibleSample(fast, at(span * i / (kSamples + 1), kSample)) ? 1 : -1;
    if (votes > kSamples / 2 || votes < -(kSamples / 2)) break;  // most samples have decided
  }
  return votes > 0;
}

// The header of a stored block (BTYPE 00) of `n` bytes, up to 65,535.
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
    char* dst = out.reserveTail(kStoredHeader + n);
    storedHeader(dst, n, last && n == data.size());
    std::memcpy(dst + kStoredHeader, data.data(), n);
    out.commit(kStoredHeader + n);
    data.remove_prefix(n);
  } while (!data.empty());
}

}  // namespace

struct Compressor::State {
  libdeflate_compressor* whole = libdeflate_alloc_compressor(kLevel);
  libdeflate_compressor* fast = libdeflate_alloc_compressor(kFastLevel);
  z_stream stream{};
  bool streamReady = false;
  // Where a file's bytes are read to: whole files, and the chunks of a
  // streamed one. One more byte than the whole-file limit tells the two apart.
  std::unique_ptr<char[]> input = std::make_unique_for_overwrite<char[]>(kWholeLimit + 1);

  ~State() {
    if (whole != nullptr) libdeflate_free_compressor(whole);
    if (fast != nullptr) libdeflate_free_compressor(fast);
    if (streamReady) deflateEnd(&stream);
  }
};

Compressor::Compressor() : s_(std::make_unique<State>()) {
  if (s_->whole == nullptr || s_->fast == nullptr) throw std::bad_alloc();
  if (deflateInit2(&s_->stream, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  s_->streamReady = true;
}

Compressor::~Compressor() = default;

Result<Compressed> Compressor::compress(fs::Reader& in, ByteBuffer& out) {
  if (const auto size = in.size(); size && *size >= kJudgedAhead) return compressJudged(in, out, *size);
  auto got = in.read(s_->input.get(), kWholeLimit + 1);
  if (!got) return failed(got.error());
  const std::string_view first(s_->input.get(), *got);
  const bool stored = looksIncompressible(s_->fast, first.size(), [first](size_t offset, size_t n) {
    return first.substr(offset, n);
  });
  return compressFirst(in, out, first, stored);
}

// Judged on what is read ahead of its first part, a stored file goes
// straight from the file into the archive, in the blocks it would have
// had from a first part read whole, so the archive is the same byte for
// byte; a compressible one is read as any other.
Result<Compressed> Compressor::compressJudged(fs::Reader& in, ByteBuffer& out, uint64_t size) {
  const size_t firstSize = static_cast<size_t>(std::min<uint64_t>(size, kWholeLimit + 1));
  char ahead[kSample];
  const bool stored = looksIncompressible(s_->fast, firstSize, [&in, &ahead](size_t offset, size_t n) {
    const auto got = in.peek(ahead, std::min(n, sizeof ahead), offset);
    return std::string_view(ahead, got ? *got : 0);  // a read that fails fails again below
  });
  if (stored) {
    Compressed c;
    if (auto s = readStored(in, out, c, firstSize, size <= kWholeLimit); !s) return failed(s.error());
    if (size > kWholeLimit) {
      if (auto s = readStored(in, out, c, size - firstSize, false); !s) return failed(s.error());
      finalEmptyBlock(out);
    }
    return c;
  }
  if (size > kWholeLimit) {
    auto mapped = in.mapping();
    if (!mapped) return failed(mapped.error());
    if (*mapped) return compressMapped(**mapped, out);
  }
  auto got = in.read(s_->input.get(), kWholeLimit + 1);
  if (!got) return failed(got.error());
  return compressFirst(in, out, std::string_view(s_->input.get(), *got), false);
}

// The rest of a file whose first part is `first`, in the input buffer, as
// judged.
Result<Compressed> Compressor::compressFirst(fs::Reader& in, ByteBuffer& out, std::string_view first, bool stored) {
  Compressed c{libdeflate_crc32(0, first.data(), first.size()), first.size()};
  if (first.size() <= kWholeLimit) {
    if (stored) {
      storedBlocks(out, first, true);
      return c;
    }
    const size_t bound = libdeflate_deflate_compress_bound(s_->whole, first.size());
    const size_t produced = libdeflate_deflate_compress(s_->whole, first.data(), first.size(), out.reserveTail(bound), bound);
    if (produced == 0) return failed(plainError("zip: deflate failed"));
    out.commit(produced);
    return c;
  }
  if (stored) {
    storedBlocks(out, first, false);
    if (auto s = streamStored(in, out, c); !s) return failed(s.error());
    return c;
  }
  // A large compressible file goes through libdeflate whole, as a small one
  // does, read in place from the page cache: no copy of it in memory.
  auto mapped = in.mapping();
  if (!mapped) return failed(mapped.error());
  if (*mapped) return compressMapped(**mapped, out);
  if (auto s = streamDeflated(in, out, first, c); !s) return failed(s.error());
  return c;
}

Result<Compressed> Compressor::compressMapped(const fs::Mapping& m, ByteBuffer& out) {
  const std::string_view content = m.bytes();
  const size_t bound = libdeflate_deflate_compress_bound(s_->whole, content.size());
  char* const dst = out.reserveTail(bound);
  Compressed c{0, content.size()};
  size_t produced = 0;
  libdeflate_compressor* const whole = s_->whole;
  auto read = fs::readMapped(m, [&c, &produced, whole, content, dst, bound] {
    c.crc = libdeflate_crc32(0, content.data(), content.size());
    produced = libdeflate_deflate_compress(whole, content.data(), content.size(), dst, bound);
  });
  if (!read) return failed(read.error());
  if (produced == 0) return failed(plainError("zip: deflate failed"));
  out.commit(produced);
  return c;
}

// `n` bytes of an already-compressed file read straight into the archive
// between block headers; the last block is final when `last`.
Status Compressor::readStored(fs::Reader& in, ByteBuffer& out, Compressed& c, uint64_t n, bool last) {
  // Up to this many blocks (16 MiB) a read.
  constexpr size_t kBatch = 256;
  while (n > 0) {
    const size_t blocks = static_cast<size_t>(std::min<uint64_t>((n + kStoredBlock - 1) / kStoredBlock, kBatch));
    const size_t span = static_cast<size_t>(std::min<uint64_t>(n, blocks * kStoredBlock));
    char* const dst = out.reserveTail(span + blocks * kStoredHeader);
    iovec pieces[kBatch];
    const auto blockAt = [dst](size_t b) { return dst + b * (kStoredHeader + kStoredBlock); };
    const auto lengthOf = [span](size_t b) { return std::min(kStoredBlock, span - b * kStoredBlock); };
    for (size_t b = 0; b < blocks; ++b) {
      storedHeader(blockAt(b), lengthOf(b), last && b * kStoredBlock + lengthOf(b) == n);
      pieces[b] = {blockAt(b) + kStoredHeader, lengthOf(b)};
    }
    auto got = in.readScattered(pieces, static_cast<int>(blocks));
    if (!got) return failed(got.error());
    if (*got != span) return failed(plainError("zip: a file ended before the size it had when it was opened"));
    for (size_t b = 0; b < blocks; ++b) c.crc = libdeflate_crc32(c.crc, blockAt(b) + kStoredHeader, lengthOf(b));
    c.size += span;
    out.commit(span + blocks * kStoredHeader);
    n -= span;
  }
  return {};
}

void Compressor::finalEmptyBlock(ByteBuffer& out) {
  storedHeader(out.reserveTail(kStoredHeader), 0, true);
  out.commit(kStoredHeader);
}

// The rest of an already-compressed file, read straight into the archive
// between block headers, then an empty final block.
Status Compressor::streamStored(fs::Reader& in, ByteBuffer& out, Compressed& c) {
  for (;;) {
    char* dst = out.reserveTail(kStoredHeader + kStoredBlock);
    auto n = in.read(dst + kStoredHeader, kStoredBlock);
    if (!n) return failed(n.error());
    if (*n == 0) break;
    storedHeader(dst, *n, false);
    c.crc = libdeflate_crc32(c.crc, dst + kStoredHeader, *n);
    c.size += *n;
    out.commit(kStoredHeader + *n);
    if (*n < kStoredBlock) break;
  }
  finalEmptyBlock(out);
  return {};
}

// A large compressible file through zlib, read in chunks into the input
// buffer that its first part came in.
Status Compressor::streamDeflated(fs::Reader& in, ByteBuffer& out, std::string_view first, Compressed& c) {
  if (deflateReset(&s_->stream) != Z_OK) return failed(plainError("zip: deflate failed"));
  std::string_view chunk = first;
  for (bool last = false;;) {
    if (auto s = deflateSome(out, chunk, last); !s) return s;
    if (last) return {};
    auto n = in.read(s_->input.get(), kStreamChunk);
    if (!n) return failed(n.error());
    chunk = std::string_view(s_->input.get(), *n);
    c.crc = libdeflate_crc32(c.crc, chunk.data(), chunk.size());
    c.size += *n;
    last = *n < kStreamChunk;
  }
}

Status Compressor::deflateSome(ByteBuffer& out, std::string_view data, bool finish) {
  z_stream& zs = s_->stream;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    const size_t room = std::max<size_t>(data.size() + data.size() / 8 + 64, kMinDeflateRoom);
    zs.next_out = reinterpret_cast<Bytef*>(out.reserveTail(room));
    zs.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
    out.commit(room - zs.avail_out);
    if (rc == Z_STREAM_END) return {};
    if (rc != Z_OK && rc != Z_BUF_ERROR) return failed(plainError("zip: deflate failed"));
    if (!finish && zs.avail_in == 0 && zs.avail_out != 0) return {};
  }
}

}  // namespace vt::deflating
