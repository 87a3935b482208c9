#pragma once
// A growable byte buffer for archives of any size. On Linux it lives in an
// anonymous mapping that grows with mremap: growing moves page tables rather
// than bytes, and only the pages written to take memory, so an archive costs
// its own size and no transient second copy.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vt {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  /// Room for at least `n` more bytes; gives where they go. Throws
  /// std::bad_alloc when memory runs out.
  char* reserveTail(size_t n);
  /// Room for exactly `n` more bytes in an empty buffer, its memory taken
  /// from the system at once (on a few threads) rather than a page fault at
  /// a time: for bytes whose number is known before they are read.
  char* reserveExactly(size_t n);
  /// An empty buffer for exactly `n` bytes held in a file in memory (an
  /// anonymous memory file) rather than in pages of this process: filled
  /// through fd() by the kernel, and sent from there, its bytes need never
  /// be touched here, which costs a page fault for every 4 KiB page of
  /// fresh process memory. An empty buffer with no file where the system
  /// has no memory files. The memory is taken as the file is filled, so
  /// check fits() first.
  static ByteBuffer memoryFile(size_t n);
  /// Whether a buffer of `n` bytes gets huge pages when it asks: it is
  /// large enough to ask, the kernel gives them on request, and this
  /// process has not turned them off. Such a buffer is filled at a fault
  /// per 2 MiB, cheaper than a memory file, whose pages the kernel takes
  /// and clears 4 KiB at a time.
  static bool getsHugePages(size_t n);
  /// The memory file behind the buffer, or -1: the same bytes, from its
  /// offset 0. Such a buffer is read-only; its bytes are written through
  /// the file, then counted with commit().
  int fd() const { return fd_; }
  /// Whether `n` bytes fit in the memory the machine has to give now
  /// (available memory and free swap, as the kernel counts them). Memory is
  /// always asked for honestly, so the kernel may refuse it; this says so
  /// before anything is read.
  static bool fits(uint64_t n);
  /// Counts `n` bytes written at the tail as part of the buffer.
  void commit(size_t n) { size_ += n; }
  void append(const void* data, size_t n);
  /// Appends `other`'s bytes and empties it, giving its memory back piece by
  /// piece as they are copied, so the two never cost twice their size.
  void take(ByteBuffer& other);

  const char* data() const { return data_; }
  char* data() { return data_; }
  size_t size() const { return size_; }
  /// Bytes that fit at the tail without growing.
  size_t capacityLeft() const { return capacity_ - size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  int fd_ = -1;
};

}  // namespace vt
