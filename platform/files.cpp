#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/pieces.h"
#include "platform/text.h"

namespace vt::fs {
namespace {

Error osError(const char* op, const std::string& path, int errnum) {
  return plainError(text::cat(op, " ", path, ": ", text::errnoText(errnum)));
}

std::string joined(const std::string& dir, const std::string& name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path += dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The regular file open on `f`, if it is one and the one `seen` describes;
// `sized` bounds the reader by the size the file has now.
Result<std::unique_ptr<Reader>> regularReader(File f, const std::string& path, const struct stat* seen, bool sized) {
  struct stat now;
  if (::fstat(f.fd(), &now) != 0) return failed(osError("stat", path, errno));
  if (!S_ISREG(now.st_mode) ||
      (seen != nullptr && seen->st_ino != 0 && (now.st_dev != seen->st_dev || now.st_ino != seen->st_ino)))
    return std::unique_ptr<Reader>();
  // O_NONBLOCK stays: it has no effect on a regular file.
  const std::optional<uint64_t> size = sized ? std::optional<uint64_t>(static_cast<uint64_t>(now.st_size)) : std::nullopt;
  return std::unique_ptr<Reader>(std::make_unique<FileReader>(std::move(f), path, true, size));
}

// Opening flags that never block on a FIFO or device and never make a
// terminal the controlling one.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

class RealFolder final : public Folder {
 public:
  RealFolder(File fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<std::vector<Listed>> list() override {
    // The listing reads through a descriptor of its own, so that this one
    // keeps its position for the calls relative to it.
    const int dup = ::openat(fd_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dup < 0 ? nullptr : ::fdopendir(dup);
    if (dir == nullptr) {
      const int err = errno;
      if (dup >= 0) ::close(dup);
      return failed(osError("open", path_, err));
    }
    std::vector<Listed> names;
    errno = 0;
    while (const dirent* ent = ::readdir(dir)) {
      const std::string_view n = ent->d_name;
      if (n != "." && n != "..") {
        const auto kind = ent->d_type == DT_REG       ? Listed::Kind::regular
                          : ent->d_type == DT_DIR     ? Listed::Kind::folder
                          : ent->d_type == DT_LNK     ? Listed::Kind::link
                          : ent->d_type == DT_UNKNOWN ? Listed::Kind::unknown
                                                      : Listed::Kind::other;
        names.push_back(Listed{std::string(n), kind});
      }
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return failed(osError("readdirent", path_, err));
    return names;
  }

  Result<struct stat> status(const std::string& name) override {
    struct stat st;
    if (::fstatat(fd_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return failed(osError("lstat", joined(path_, name), errno));
    return st;
  }

  Result<std::unique_ptr<Folder>> openFolder(const std::string& name) override {
    const std::string path = joined(path_, name);
    File f(::openat(fd_.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!f) {
      // A link or a file in the folder's place: not the folder the listing named.
      if (errno == ELOOP || errno == ENOTDIR) return std::unique_ptr<Folder>();
      return failed(osError("open", path, errno));
    }
    return std::unique_ptr<Folder>(std::make_unique<RealFolder>(std::move(f), path));
  }

  Result<std::unique_ptr<Reader>> openFile(const std::string& name, const struct stat& seen) override {
    const std::string path = joined(path_, name);
    File f(::openat(fd_.fd(), name.c_str(), kReadFlags | O_NOFOLLOW));
    if (!f) {
      // A link swapped in since the walk looked: no longer the file it saw.
      if (errno == ELOOP) return std::unique_ptr<Reader>();
      return failed(osError("open", path, errno));
    }
    return regularReader(std::move(f), path, &seen, true);
  }

 private:
  File fd_;
  std::string path_;
};

class RealFileSystem final : public FileSystem {
 public:
  Result<struct stat> status(const std::string& path, bool followLinks) override {
    struct stat st;
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
      return failed(osError(followLinks ? "stat" : "lstat", path, errno));
    return st;
  }

  Result<std::unique_ptr<Folder>> openFolder(const std::string& path) override {
    File f(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!f) return failed(osError("open", path, errno));
    return std::unique_ptr<Folder>(std::make_unique<RealFolder>(std::move(f), path));
  }

  Result<WholeFile> openWhole(const std::string& path) override {
    File f(::open(path.c_str(), kReadFlags));
    if (!f) return failed(osError("open", path, errno));
    struct stat st;
    if (::fstat(f.fd(), &st) != 0) return failed(osError("stat", path, errno));
    auto reader = regularReader(std::move(f), path, nullptr, false);
    if (!reader) return failed(reader.error());
    if (!*reader) return failed(plainError(text::cat("open ", path, ": not a regular file")));
    return WholeFile{std::move(*reader), static_cast<uint64_t>(st.st_size)};
  }
};

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

// The one read loop: `readSome(at, want)` reads up to `want` bytes into
// `dst + at` (read or pread); interrupted calls are retried, and for a
// `regular` file the first short read is its end.
template <typename ReadSome>
tl::expected<size_t, int> fill(size_t n, bool regular, ReadSome readSome) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = retryInterrupted([&] { return readSome(got, n - got); });
    if (r == 0) break;
    if (r < 0) return tl::unexpected(errno);
    got += static_cast<size_t>(r);
    // A regular file reads short only at its end: no call to learn that.
    if (regular && got < n) break;
  }
  return got;
}


// Reads of at least this many bytes of a regular file go in pieces.
constexpr size_t kPiecewiseRead = size_t{32} << 20;

// Reads `n` bytes of a regular file from where it stands, in pieces on a
// few threads (a copy out of the page cache goes at one core's speed), and
// leaves it past what was read. A piece that reads short is where the file
// ends: what any later piece read is not counted.
tl::expected<size_t, int> readInPieces(int fd, char* dst, size_t n) {
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return tl::unexpected(errno);
  struct Piece {
    size_t from = 0, to = 0, got = 0;
    int error = 0;
  };
  std::vector<Piece> pieces;
  std::mutex mu;
  forPieces(n, [&](size_t from, size_t to) {
    const auto r = fill(to - from, true, [fd, dst, from, start](size_t at, size_t want) {
      return ::pread(fd, dst + from + at, want, start + static_cast<off_t>(from + at));
    });
    const Piece p{from, to, r ? *r : 0, r ? 0 : r.error()};
    std::lock_guard<std::mutex> lock(mu);
    pieces.push_back(p);
  });
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.from < b.from; });
  size_t got = 0;
  for (const Piece& p : pieces) {
    if (p.error != 0) return tl::unexpected(p.error);
    got += p.got;
    if (p.got < p.to - p.from) break;
  }
  if (::lseek(fd, start + static_cast<off_t>(got), SEEK_SET) < 0) return tl::unexpected(errno);
  return got;
}

tl::expected<size_t, int> readOn(int fd, char* dst, size_t n, bool regular) {
  return fill(n, regular, [fd, dst](size_t at, size_t want) { return ::read(fd, dst + at, want); });
}

}  // namespace

Result<size_t> readFull(int fd, char* dst, size_t n, std::string_view what, bool regular) {
  const auto r = readOn(fd, dst, n, regular);
  if (!r) return failed(osError("read", std::string(what), r.error()));
  return *r;
}

uint64_t openFileLimit() {
  rlimit files{};
  return ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : 1024;
}

Result<size_t> readFullAt(int fd, char* dst, size_t n, uint64_t offset, std::string_view what, bool regular) {
  const auto r = fill(n, regular, [fd, dst, offset](size_t at, size_t want) {
    return ::pread(fd, dst + at, want, static_cast<off_t>(offset + at));
  });
  if (!r) return failed(osError("read", std::string(what), r.error()));
  return *r;
}

Result<size_t> MemoryReader::read(char* dst, size_t n) {
  n = std::min(n, data_.size());
  if (n > 0) std::memcpy(dst, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<size_t> Reader::peek(char*, size_t, uint64_t) {
  return failed(plainError("this reader cannot read ahead"));
}

Result<size_t> FileReader::peek(char* dst, size_t n, uint64_t offset) {
  if (!size()) return Reader::peek(dst, n, offset);
  return readFullAt(file_.fd(), dst, n, offset, path_, true);
}

Result<size_t> Reader::readScattered(iovec* pieces, int count) {
  size_t done = 0;
  for (int i = 0; i < count; ++i) {
    auto n = read(static_cast<char*>(pieces[i].iov_base), pieces[i].iov_len);
    if (!n) return failed(n.error());
    done += *n;
    if (*n < pieces[i].iov_len) break;
  }
  return done;
}

Result<size_t> FileReader::readScattered(iovec* pieces, int count) {
  uint64_t want = 0;
  for (int i = 0; i < count; ++i) want += pieces[i].iov_len;
  // Past the known size read() stops at it and says where the file ended.
  if (!size_ || !regular_ || atEnd_ || want > left_) return Reader::readScattered(pieces, count);
  size_t done = 0;
  for (int at = 0; at < count;) {
    const ssize_t r = retryInterrupted([&] { return ::readv(file_.fd(), pieces + at, std::min(count - at, IOV_MAX)); });
    if (r < 0) return failed(osError("read", path_, errno));
    if (r == 0) break;
    done += static_cast<size_t>(r);
    for (size_t got = static_cast<size_t>(r); at < count && got > 0;) {
      const size_t taken = std::min(got, pieces[at].iov_len);
      pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + taken;
      pieces[at].iov_len -= taken;
      got -= taken;
      if (pieces[at].iov_len == 0) ++at;
    }
  }
  left_ -= done;
  atEnd_ = done < want;
  if (atEnd_) return failed(plainError(text::cat("read ", path_, ": ", shrankText(*size_, *size_ - left_))));
  return done;
}

Result<size_t> Reader::readInto(int out, size_t n) {
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<char> piece(std::min(n, kPiece));
  size_t done = 0;
  while (done < n) {
    auto got = read(piece.data(), std::min(n - done, piece.size()));
    if (!got) return failed(got.error());
    if (*got == 0) break;
    if (auto w = writeAll(out, piece.data(), *got, "the archive's copy"); !w) return failed(w.error());
    done += *got;
  }
  return done;
}

Result<size_t> FileReader::readInto(int out, size_t n) {
  if (atEnd_) return size_t{0};
  if (size_) n = static_cast<size_t>(std::min<uint64_t>(n, left_));
  constexpr size_t kPiece = size_t{1} << 30;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = retryInterrupted([&] { return ::sendfile(out, file_.fd(), nullptr, std::min(n - done, kPiece)); });
    if (w < 0) return failed(osError("copy", path_, errno));
    if (w == 0) break;
    done += static_cast<size_t>(w);
  }
  atEnd_ = done < n;
  if (size_) {
    left_ -= done;
    if (atEnd_)
      return failed(plainError(text::cat("read ", path_, ": ", shrankText(*size_, *size_ - left_))));
  }
  return done;
}

Result<size_t> FileReader::read(char* dst, size_t n) {
  if (atEnd_) return size_t{0};
  if (size_) n = static_cast<size_t>(std::min<uint64_t>(n, left_));
  if (n == 0) return size_t{0};
  auto r = regular_ && n >= kPiecewiseRead ? readInPieces(file_.fd(), dst, n) : readOn(file_.fd(), dst, n, regular_);
  if (!r) return failed(osError("read", path_, r.error()));
  atEnd_ = *r < n;
  if (size_) {
    left_ -= *r;
    if (atEnd_)
      return failed(plainError(text::cat("read ", path_, ": ", shrankText(*size_, *size_ - left_))));
  }
  return *r;
}

// ---- Mapped reads -------------------------------------------------------------

namespace {

// Where a mapped read may land when a page under it vanishes: the range it
// reads, and where it goes on from. One per thread reading a mapping.
struct MappedRead {
  sigjmp_buf resume;
  const char *from = nullptr, *to = nullptr;
};
thread_local MappedRead* tReading = nullptr;
std::atomic<bool> gGuarded{false};

void onBusError(int signal, siginfo_t* info, void*) {
  MappedRead* r = tReading;
  const char* at = static_cast<const char*>(info->si_addr);
  if (r != nullptr && at >= r->from && at < r->to) siglongjmp(r->resume, 1);
  // Not ours: the default action, when the access is made again on return.
  ::signal(signal, SIG_DFL);
}

}  // namespace

Mapping::~Mapping() {
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<char*>(data_), size_);
}

void guardMappedReads() {
  struct sigaction sa {};
  sa.sa_sigaction = onBusError;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGBUS, &sa, nullptr) == 0) gGuarded = true;
}

Status readMapped(const Mapping& m, const std::function<void()>& use) {
  MappedRead r;
  r.from = m.bytes().data();
  r.to = r.from + m.bytes().size();
  MappedRead* const outer = tReading;
  if (sigsetjmp(r.resume, 1) != 0) {
    tReading = outer;
    struct stat now {};
    const File f(::open(m.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const uint64_t left = f && ::fstat(f.fd(), &now) == 0 ? static_cast<uint64_t>(now.st_size) : 0;
    return failed(plainError(
        text::cat("read ", m.path(), ": ", shrankText(m.bytes().size(), std::min<uint64_t>(left, m.bytes().size())))));
  }
  tReading = &r;
  use();
  tReading = outer;
  return {};
}

Result<std::optional<Mapping>> FileReader::mapping() {
  if (!regular_ || !size_ || *size_ == 0 || !gGuarded) return std::optional<Mapping>();
  void* p = ::mmap(nullptr, static_cast<size_t>(*size_), PROT_READ, MAP_SHARED, file_.fd(), 0);
  if (p == MAP_FAILED) return std::optional<Mapping>();  // read it instead
  ::madvise(p, static_cast<size_t>(*size_), MADV_SEQUENTIAL);
  return std::optional<Mapping>(Mapping(static_cast<const char*>(p), static_cast<size_t>(*size_), path_));
}

FileSystem& realFileSystem() {
  static RealFileSystem real;
  return real;
}

Result<File> createNew(const std::string& path, mode_t mode, const std::string& shown) {
  File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) return failed(osError("create", shown.empty() ? path : shown, errno));
  return f;
}

std::string shrankText(uint64_t from, uint64_t to) {
  return text::cat("the file shrank from ", from, " to ", to, " bytes while it was read");
}

Status writeAllAt(int fd, const char* data, size_t n, uint64_t offset, const std::string& path) {
  for (size_t done = 0; done < n;) {
    const ssize_t w =
        retryInterrupted([&] { return ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + done)); });
    if (w <= 0) return failed(osError("write", path, w < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(w);
  }
  return {};
}

Status writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = retryInterrupted([&] { return ::write(fd, data, n); });
    if (w < 0) return failed(osError("write", path, errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace vt::fs
