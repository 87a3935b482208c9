#pragma once
// A file system held in memory, for walks that must fail in ways a real disk
// will not readily produce: a read error halfway through a file, a status
// that cannot be read.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "deployer/platform/files.h"
#include "deployer/platform/text.h"

namespace vt::testing {

class MemoryFileSystem final : public fs::FileSystem {
 public:
  struct Node {
    mode_t type = S_IFREG;
    std::string content;
    int statErrno = 0;  ///< lstat fails with this
    int openErrno = 0;  ///< open (or listing, for a folder) fails with this
    size_t failReadAfter = std::string::npos;  ///< a read past this many bytes fails with EIO
  };
  static Node folder() {
    Node n;
    n.type = S_IFDIR;
    return n;
  }
  /// Adds a node; its folders are made on the way.
  void add(const std::string& path, Node node) {
    for (auto at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
      nodes_.try_emplace(path.substr(0, at), folder());
    nodes_[path] = std::move(node);
  }

  Result<struct stat> status(const std::string& path, bool followLinks) override {
    const auto it = nodes_.find(path);
    const int err = it == nodes_.end() ? ENOENT : it->second.statErrno;
    if (err != 0) return failed(fail(followLinks ? "stat" : "lstat", path, err));
    struct stat st {};
    st.st_mode = it->second.type | 0644;
    st.st_ino = std::hash<std::string>()(path);
    st.st_size = static_cast<off_t>(it->second.content.size());
    return st;
  }
  // Lists names without their types, as some file systems do, so that
  // every entry's status is read.
  Result<std::vector<fs::Listed>> list(const std::string& path) override {
    if (const int err = nodes_.at(path).openErrno; err != 0) return failed(fail("open", path, err));
    std::vector<fs::Listed> names;
    for (const auto& [p, node] : nodes_)
      if (p.size() > path.size() + 1 && p.compare(0, path.size() + 1, path + "/") == 0 &&
          p.find('/', path.size() + 1) == std::string::npos)
        names.push_back(fs::Listed{p.substr(path.size() + 1), fs::Listed::Kind::unknown});
    return names;
  }
  Result<std::unique_ptr<fs::Reader>> openRegular(const std::string& path, const struct stat&) override {
    const Node& n = nodes_.at(path);
    if (n.openErrno != 0) return failed(fail("open", path, n.openErrno));
    return std::unique_ptr<fs::Reader>(std::make_unique<Reader>(n, path));
  }

 private:
  class Reader final : public fs::Reader {
   public:
    Reader(const Node& n, std::string path) : node_(n), path_(std::move(path)) {}
    Result<size_t> read(char* dst, size_t n) override {
      if (at_ + n > node_.failReadAfter) return failed(fail("read", path_, EIO));
      n = std::min(n, node_.content.size() - at_);
      std::memcpy(dst, node_.content.data() + at_, n);
      at_ += n;
      return n;
    }

   private:
    const Node& node_;
    std::string path_;
    size_t at_ = 0;
  };
  static Error fail(const char* op, const std::string& path, int err) {
    return plainError(text::cat(op, " ", path, ": ", text::errnoText(err)));
  }
  std::map<std::string, Node> nodes_;
};

}  // namespace vt::testing
