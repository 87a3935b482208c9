/*
 * Implements file access over POSIX calls. A walk uses status and list to see what is there, then
 * hands the stat it got to openRegular, which refuses a file that has been swapped since. File
 * owns one descriptor and closes it, and FileReader draws on it through readFull. The free
 * functions create, write and open files outside that walk. Failures come back as errors that name
 * the operation, the path and the system's reason.
 */
#include "deployer/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "deployer/platform/text.h"

namespace vt::fs {
namespace {

// Takes the error number as a value, so a caller with cleanup to do can save errno first and pass
// the saved one.
Error osError(const char* op, const std::string& path, int errnum) {
  return plainError(text::cat(op, " ", path, ": ", text::errnoText(errnum)));
}

class RealFileSystem final : public FileSystem {
 public:
  Result<struct stat> status(const std::string& path, bool followLinks) override {
    struct stat st;
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
      return failed(osError(followLinks ? "stat" : "lstat", path, errno));
    return st;
  }

  Result<std::vector<Listed>> list(const std::string& path) override {
    // O_NOFOLLOW makes the open fail if the last part of the path is a link, so a listing does not
    // leave the tree through one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
      // Saved before close, which may overwrite errno. The descriptor is still ours here; after a
      // successful fdopendir, closedir releases it.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return failed(osError("open", path, err));
    }
    std::vector<Listed> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because the work in the loop body may set it.
    errno = 0;
    while (const dirent* ent = ::readdir(dir)) {
      const std::string_view n = ent->d_name;
      if (n != "." && n != "..") {
        // Some file systems do not report a type, so unknown is kept apart from other, which takes
        // in links, sockets and devices.
        const auto kind = ent->d_type == DT_REG   ? Listed::Kind::regular
                          : ent->d_type == DT_DIR ? Listed::Kind::folder
                          : ent->d_type == DT_UNKNOWN ? Listed::Kind::unknown
                                                      : Listed::Kind::other;
        names.push_back(Listed{std::string(n), kind});
      }
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return failed(osError("readdirent", path, err));
    return names;
  }

  Result<std::unique_ptr<Reader>> openRegular(const std::string& path, const struct stat& seen) override {
    // Non-blocking, so that a FIFO or a device swapped in since the walk
    // looked cannot stall the open; checked again on the open descriptor.
    File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!f) {
      // A link swapped in since the walk looked: no longer the file it saw.
      if (errno == ELOOP) return std::unique_ptr<Reader>();
      return failed(osError("open", path, errno));
    }
    struct stat now;
    if (::fstat(f.fd(), &now) != 0) return failed(osError("stat", path, errno));
    // A null reader with no error means the path no longer holds the file that was seen. Device
    // and inode together identify a file; a seen.st_ino of 0 skips that comparison, but the file
    // must still be regular.
    if (!S_ISREG(now.st_mode) || (seen.st_ino != 0 && (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino)))
      return std::unique_ptr<Reader>();
    // O_NONBLOCK stays: it has no effect on a regular file.
    return std::unique_ptr<Reader>(std::make_unique<FileReader>(std::move(f), path, true));
  }
};

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Gives fewer than n bytes only at the end of the input. The error is the raw errno, and bytes
// read before it are not reported.
tl::expected<size_t, int> readFull(int fd, char* dst, size_t n, bool regular) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, dst + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    got += static_cast<size_t>(r);
    // A regular file reads short only at its end: no call to learn that.
    if (regular && got < n) break;
  }
  return got;
}

Result<size_t> FileReader::read(char* dst, size_t n) {
  if (atEnd_) return size_t{0};
  auto r = readFull(file_.fd(), dst, n, regular_);
  if (!r) return failed(osError("read", path_, r.error()));
  // A short count marks the end, so later calls skip the system. With n = 4, a 10-byte file gives
  // 4, 4, 2; an 8-byte file gives 4, 4, 0.
  atEnd_ = *r < n;
  return *r;
}

FileSystem& realFileSystem() {
  static RealFileSystem real;
  return real;
}

Result<File> createNew(const std::string& path, mode_t mode) {
  // O_EXCL makes an existing path an error, so nothing is overwritten. The process's umask can
  // still clear bits of mode.
  File f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) return failed(osError("create", path, errno));
  return f;
}

Status writeAll(int fd, const char* data, size_t n, const std::string& path) {
  // write may accept only part of the data, so the loop moves on by what was taken. After an
  // error, the part already written stays in the file.
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return failed(osError("write", path, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<File> openForReading(const std::string& path) {
  // Unlike openRegular, this follows links and does not check what kind of file it opened.
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return failed(osError("open", path, errno));
  return f;
}

}  // namespace vt::fs
