#pragma once
// The file system as the bundle sees it: one owning descriptor type with one
// read loop, and the few calls the folder walk makes behind an interface, so
// tests can give the walk a tree that fails where they choose.
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace vt::fs {

/// An open file descriptor, closed when it goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

/// A regular file's bytes as they were when it was opened, mapped read-only
/// into memory: read in place through the page cache, with no copy.
/// Unmapped when it goes.
class Mapping {
 public:
  Mapping(const char* data, size_t size, std::string path) : data_(data), size_(size), path_(std::move(path)) {}
  ~Mapping();
  Mapping(Mapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(other.size_), path_(std::move(other.path_)) {}
  Mapping& operator=(Mapping&&) = delete;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  std::string_view bytes() const { return {data_, size_}; }
  const std::string& path() const { return path_; }

 private:
  const char* data_;
  size_t size_;
  std::string path_;
};

/// Runs `use`, which reads `m`. Should the file be cut meanwhile, the pages
/// past its new end are gone and reading them raises SIGBUS: that ends `use`
/// and gives the error "read <path>: the file shrank from N to M bytes
/// while it was read" instead of ending the process. `use` must hold
/// nothing that needs undoing (no lock, no allocation it still owns).
[[nodiscard]] Status readMapped(const Mapping& m, const std::function<void()>& use);

/// Makes reads of mappings safe, once for the process: main calls it. Until
/// then no reader offers a mapping.
void guardMappedReads();

/// A source of a file's bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  /// Reads up to `n` bytes into `dst`; fewer only at the end. 0 at the end.
  [[nodiscard]] virtual Result<size_t> read(char* dst, size_t n) = 0;
  /// The whole content, from its start, mapped, when this reader can give
  /// it so; nothing otherwise (read it instead).
  [[nodiscard]] virtual Result<std::optional<Mapping>> mapping() { return std::optional<Mapping>(); }
  /// Reads up to `n` bytes into the file `out`, at its position, as read()
  /// would give them; fewer only at the end.
  [[nodiscard]] virtual Result<size_t> readInto(int out, size_t n);
  /// Its length, when known from the start (a regular file's, as it was
  /// opened); read() then gives exactly that many bytes or an error.
  virtual std::optional<uint64_t> size() const { return std::nullopt; }
  /// Up to `n` bytes from `offset`, leaving where read() goes on as it
  /// was; fewer only at the end. Only for a reader whose size() is known.
  [[nodiscard]] virtual Result<size_t> peek(char* dst, size_t n, uint64_t offset);
  /// Reads into each of `count` pieces in turn, as read() would give the
  /// bytes; fewer only at the end. The pieces are used up as they fill.
  [[nodiscard]] virtual Result<size_t> readScattered(iovec* pieces, int count);
};

/// Reads bytes held in memory.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  [[nodiscard]] Result<size_t> read(char* dst, size_t n) override;

 private:
  std::string_view data_;
};

/// Reads a descriptor; errors read "read <path>: <reason>". For a regular
/// file, a short read is its end. Given the size the file had when it was
/// opened, it reads that much and no more, however the file grows
/// meanwhile; a file that ends short of it has shrunk, which is an error.
class FileReader final : public Reader {
 public:
  FileReader(File file, std::string path, bool regular, std::optional<uint64_t> size = std::nullopt)
      : file_(std::move(file)), path_(std::move(path)), regular_(regular), size_(size), left_(size.value_or(0)) {}
  [[nodiscard]] Result<size_t> read(char* dst, size_t n) override;
  /// A regular file of a known size, mapped, once mapped reads are guarded.
  [[nodiscard]] Result<std::optional<Mapping>> mapping() override;
  /// Copied by the kernel (sendfile): the bytes never pass through this
  /// process's memory.
  [[nodiscard]] Result<size_t> readInto(int out, size_t n) override;
  std::optional<uint64_t> size() const override { return regular_ ? size_ : std::nullopt; }
  [[nodiscard]] Result<size_t> peek(char* dst, size_t n, uint64_t offset) override;
  /// With readv, many pieces a call, for a regular file of a known size.
  [[nodiscard]] Result<size_t> readScattered(iovec* pieces, int count) override;

 private:
  File file_;
  std::string path_;
  bool regular_;
  std::optional<uint64_t> size_;
  uint64_t left_;
  bool atEnd_ = false;
};

/// A name in a folder, with its type when the listing tells it.
struct Listed {
  enum class Kind { unknown, regular, folder, link, other };
  std::string name;
  Kind kind = Kind::unknown;
};

/// An open folder. Everything below it is reached relative to it, one name
/// at a time and never through a symbolic link, so a link swapped in for a
/// folder or a file while it is walked leads nowhere. Errors name the call
/// and the path, as in "open <path>: <reason>".
class Folder {
 public:
  virtual ~Folder() = default;
  /// The names in the folder, without "." and "..", in no particular order.
  [[nodiscard]] virtual Result<std::vector<Listed>> list() = 0;
  /// The status of `name`, a link not followed ("lstat <path>").
  [[nodiscard]] virtual Result<struct stat> status(const std::string& name) = 0;
  /// Opens the folder `name`; nullptr when it is no longer a folder (a link
  /// or anything else swapped in since the listing).
  [[nodiscard]] virtual Result<std::unique_ptr<Folder>> openFolder(const std::string& name) = 0;
  /// Opens `name` for reading if it is still the regular file `seen`
  /// describes (same device and inode; a `seen` with inode 0 only says the
  /// listing named a regular file); nullptr when it has been replaced
  /// meanwhile by anything else. Never blocks on a FIFO or device. The
  /// reader gives the file as it was when it was opened: its size then.
  [[nodiscard]] virtual Result<std::unique_ptr<Reader>> openFile(const std::string& name,
                                                                 const struct stat& seen) = 0;
};

/// A regular file opened to be read whole, and its size when it was opened.
struct WholeFile {
  std::unique_ptr<Reader> reader;
  uint64_t size = 0;
};

/// The file system as the bundle sees it: the paths a user names, and the
/// folders below them.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  /// The status of `path`, symbolic links followed ("stat") or not ("lstat").
  [[nodiscard]] virtual Result<struct stat> status(const std::string& path, bool followLinks) = 0;
  /// Opens the folder `path`; a link given there is followed.
  [[nodiscard]] virtual Result<std::unique_ptr<Folder>> openFolder(const std::string& path) = 0;
  /// Opens `path` (links followed) to be read whole. Anything but a regular
  /// file is refused ("open <path>: not a regular file") without blocking
  /// and before a byte is read.
  [[nodiscard]] virtual Result<WholeFile> openWhole(const std::string& path) = 0;
};

/// The operating system's file system.
FileSystem& realFileSystem();

/// Creates `path`, which must not exist yet (nor be a link), for writing
/// with `mode`; errors read "create <shown>: <reason>", `shown` being the
/// path unless given.
[[nodiscard]] Result<File> createNew(const std::string& path, mode_t mode, const std::string& shown = "");

/// A system call made again for as long as a signal interrupts it (-1 with
/// EINTR): the one home of that loop.
template <typename Call>
auto retryInterrupted(Call call) {
  for (;;) {
    const auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

/// What a file that shrank while it was read says: "the file shrank from
/// <from> to <to> bytes while it was read".
std::string shrankText(uint64_t from, uint64_t to);

/// Writes all `n` bytes to `fd`, retrying interrupted and partial writes;
/// errors read "write <path>: <reason>".
[[nodiscard]] Status writeAll(int fd, const char* data, size_t n, const std::string& path);
/// writeAll at `offset` of `fd`, leaving its position where it was. A
/// write that takes nothing is a full disk.
[[nodiscard]] Status writeAllAt(int fd, const char* data, size_t n, uint64_t offset, const std::string& path);

/// How many descriptors this process may hold open: its soft limit, or
/// 1,024 when there is none or it cannot be read.
uint64_t openFileLimit();

/// Reads from `fd` until `n` bytes are in or the file ends, retrying
/// interrupted calls; gives how many were read. For a `regular` file the
/// first short read is taken as the end. Errors read "read <what>: <reason>".
[[nodiscard]] Result<size_t> readFull(int fd, char* dst, size_t n, std::string_view what, bool regular = false);
/// readFull at `offset` of `fd`, leaving its position where it was.
[[nodiscard]] Result<size_t> readFullAt(int fd, char* dst, size_t n, uint64_t offset, std::string_view what,
                                        bool regular = false);

}  // namespace vt::fs
