/*
 * Builds the archive by appending only, so sizes and offsets are taken from how long the output
 * buffer is at each step. Each entry goes through create and one write or copyFrom, with two flags
 * holding that order; close must come last.
 */
#include "deployer/zipwriter.h"

#include "platform/text.h"

namespace vt {

ZipWriter::ZipWriter(ByteBuffer& out) : out_(out) {}

Status ZipWriter::create(const std::string& name) {
  // The previous entry is finished before current_ is reset, since its descriptor and directory
  // record are written from it.
  if (inEntry_) {
    if (auto s = finishEntry(); !s) return s;
  }
  if (name.size() > zipfmt::kMax16) return failed(plainError(text::cat("zip: name too long: ", name)));
  current_ = zipfmt::Entry{};
  current_.name = name;
  current_.flags = zipfmt::flagsFor(name);
  // Taken before the local header is appended, so it points at that header's first byte.
  current_.offset = out_.size();
  zipfmt::localHeader(out_, current_);
  inEntry_ = true;
  hasData_ = false;
  return {};
}

Status ZipWriter::write(const char* data, size_t n) {
  fs::MemoryReader in(std::string_view(data, n));
  return copyFrom(in);
}

Status ZipWriter::copyFrom(fs::Reader& in) {
  if (!inEntry_ || hasData_) return failed(plainError("zip: an entry's content is written once, after create"));
  const uint64_t dataStart = out_.size();
  auto c = compressor_.compress(in, out_);
  if (!c) return failed(c.error());
  current_.crc = c->crc;
  current_.uncompressedSize = c->size;
  contentBytes_ += c->size;
  current_.compressedSize = out_.size() - dataStart;
  hasData_ = true;
  return {};
}

Status ZipWriter::finishEntry() {
  // An entry that was given no content holds an empty file.
  if (!hasData_) {
    if (auto s = write(nullptr, 0); !s) return s;
  }
  zipfmt::dataDescriptor(out_, current_);
  zipfmt::centralHeader(directory_, current_);
  ++entries_;
  inEntry_ = false;
  return {};
}

Status ZipWriter::close() {
  if (inEntry_) {
    if (auto s = finishEntry(); !s) return s;
  }
  const uint64_t dirOffset = out_.size();
  out_.take(directory_);
  // With 1000 bytes written and a directory of 120, the offset is 1000 and the size 1120 - 1000 =
  // 120.
  zipfmt::endRecords(out_, entries_, out_.size() - dirOffset, dirOffset);
  return {};
}

}  // namespace vt
