#pragma once
// Writes an archive into a buffer in one pass: for each entry a local
// header, its Deflate data and a data descriptor, then the central
// directory and the end records.
#include <memory>
#include <string>

#include "deployer/compress.h"
#include "deployer/errors.h"
#include "platform/buffer.h"
#include "platform/files.h"
#include "platform/zipformat.h"

namespace vt {

/// The central directory grows in a buffer of its own, one compact record
/// per entry written as the entry finishes, and moves to the end of the
/// archive on close: nothing else is kept per entry, so memory beyond the
/// archive stays flat however many files it holds.
class ZipWriter {
 public:
  explicit ZipWriter(ByteBuffer& out);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  /// Finishes the entry in progress and starts a new one.
  [[nodiscard]] Status create(const std::string& name);
  /// The entry's whole content, read from `in` to its end; once per entry.
  [[nodiscard]] Status copyFrom(fs::Reader& in);
  /// The entry's whole content from memory; once per entry.
  [[nodiscard]] Status write(const char* data, size_t n);
  /// Finishes the last entry and writes the central directory and end records.
  [[nodiscard]] Status close();
  /// The content bytes of every entry so far.
  uint64_t contentBytes() const { return contentBytes_; }

 private:
  [[nodiscard]] Status finishEntry();

  ByteBuffer& out_;
  ByteBuffer directory_;
  uint64_t entries_ = 0;
  uint64_t contentBytes_ = 0;
  zipfmt::Entry current_;
  bool inEntry_ = false;
  bool hasData_ = false;
  deflating::Compressor compressor_;
};

}  // namespace vt
