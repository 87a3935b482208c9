#include "platform/buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/pieces.h"

#ifdef __linux__
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace vt {
namespace {
constexpr size_t kMinCapacity = size_t{1} << 20;
constexpr size_t kPage = 4096;
#ifdef __linux__
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeFrom = size_t{32} << 20;
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14's value, for older headers
#endif

// A large buffer is written once and read once (an archive built, then sent;
// a file read in, then sent). In 4 KiB pages each of its pages costs a fault
// and translation misses, and more in a virtual machine that shadows the page
// tables; in 2 MiB pages 512 times fewer. So large buffers ask for huge
// pages, which the kernel gives when it has them and otherwise ignores.
void preferHugePages(void* p, size_t n) {
  if (n >= kHugeFrom) madvise(p, n, MADV_HUGEPAGE);
}

// A fresh mapping of `n` bytes; a large one starts on a huge-page boundary so
// that all of it can be given in huge pages.
char* mapFresh(size_t n) {
  const size_t slack = n >= kHugeFrom ? kHugePage : 0;
  // Accounted as the kernel accounts any memory (no MAP_NORESERVE): a
  // buffer the machine cannot hold is refused here, not filled until the
  // kernel's out-of-memory killer ends the process.
  void* p = mmap(nullptr, n + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  char* const mapped = static_cast<char*>(p);
  size_t skip = 0;
  if (slack > 0) {
    // Keep the n bytes from the first boundary; give back what lies around.
    const size_t past = reinterpret_cast<uintptr_t>(mapped) % kHugePage;
    skip = past == 0 ? 0 : kHugePage - past;
    if (skip > 0) munmap(mapped, skip);
    munmap(mapped + skip + n, slack - skip);
  }
  preferHugePages(mapped + skip, n);
  return mapped + skip;
}
#endif
}  // namespace

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ByteBuffer::release() {
  if (data_ == nullptr) return;
#ifdef __linux__
  munmap(data_, capacity_);
  if (fd_ >= 0) close(fd_);
#else
  std::free(data_);
#endif
  data_ = nullptr;
  size_ = capacity_ = 0;
  fd_ = -1;
}

ByteBuffer ByteBuffer::memoryFile(size_t n) {
  ByteBuffer b;
#if defined(__linux__) && defined(MFD_CLOEXEC)
  if (n == 0) return b;
  const int fd = memfd_create("vt-deploy-archive", MFD_CLOEXEC);
  if (fd < 0) return b;
  const size_t mapped = (n + kPage - 1) / kPage * kPage;
  // Read-only and shared: what the kernel writes into the file is seen
  // here, and nothing here can change it.
  void* p = ftruncate(fd, static_cast<off_t>(n)) == 0 ? mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (p == MAP_FAILED) {
    close(fd);
    return b;
  }
  b.data_ = static_cast<char*>(p);
  b.capacity_ = mapped;
  b.fd_ = fd;
#else
  (void)n;
#endif
  return b;
}

bool ByteBuffer::getsHugePages(size_t n) {
#if defined(__linux__) && defined(PR_GET_THP_DISABLE)
  if (n < kHugeFrom || prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) != 0) return false;
  // "always [madvise] never": the bracketed word is the setting.
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string words;
  std::getline(setting, words);
  return words.find("[always]") != std::string::npos || words.find("[madvise]") != std::string::npos;
#else
  (void)n;
  return false;
#endif
}

char* ByteBuffer::reserveTail(size_t n) {
  // A memory file's mapping is read-only and as long as the file.
  if (fd_ >= 0) throw std::logic_error("a buffer in a memory file is written through its file");
  if (capacity_ - size_ >= n) return data_ + size_;
  size_t want = capacity_ < kMinCapacity ? kMinCapacity : capacity_;
  while (want - size_ < n) want *= 2;
  want = (want + kPage - 1) / kPage * kPage;
#ifdef __linux__
  void* p = data_ == nullptr ? mapFresh(want) : mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  preferHugePages(p, want);
#else
  void* p = std::realloc(data_, want);
  if (p == nullptr) throw std::bad_alloc();
#endif
  data_ = static_cast<char*>(p);
  capacity_ = want;
  return data_ + size_;
}

char* ByteBuffer::reserveExactly(size_t n) {
  if (data_ != nullptr || n == 0) return reserveTail(n);
  const size_t want = (n + kPage - 1) / kPage * kPage;
#ifdef __linux__
  char* const base = mapFresh(want);
  // The kernel clears each page it hands out; on a few cores at once that
  // goes at their combined speed. A kernel without MADV_POPULATE_WRITE
  // (before 5.14) gets the pages touched instead.
  forPieces(want, [base](size_t from, size_t to) {
    if (madvise(base + from, to - from, kPopulateWrite) == 0) return;
    for (size_t at = from; at < to; at += kPage) base[at] = 0;
  });
  data_ = base;
#else
  void* p = std::malloc(want);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
#endif
  capacity_ = want;
  return data_;
}

bool ByteBuffer::fits(uint64_t n) {
#ifdef __linux__
  std::ifstream meminfo("/proc/meminfo");
  uint64_t available = 0, swapFree = 0;
  bool known = false;
  std::string name;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> name >> kib) {
    std::getline(meminfo, unit);
    if (name == "MemAvailable:") available = kib << 10, known = true;
    if (name == "SwapFree:") swapFree = kib << 10;
  }
  return !known || n <= available + swapFree;
#else
  (void)n;
  return true;
#endif
}

void ByteBuffer::take(ByteBuffer& other) {
  constexpr size_t kPiece = size_t{4} << 20;
  reserveTail(other.size_);
  for (size_t at = 0; at < other.size_; at += kPiece) {
    const size_t n = std::min(kPiece, other.size_ - at);
    std::memcpy(data_ + size_, other.data_ + at, n);
    size_ += n;
#ifdef __linux__
    // Whole pages already copied go back to the system at once.
    const size_t done = (at + n) / kPage * kPage, from = at / kPage * kPage;
    if (done > from) madvise(other.data_ + from, done - from, MADV_DONTNEED);
#endif
  }
  other.release();
}

void ByteBuffer::append(const void* bytes, size_t n) {
  if (n == 0) return;
  std::memcpy(reserveTail(n), bytes, n);
  size_ += n;
}

}  // namespace vt
