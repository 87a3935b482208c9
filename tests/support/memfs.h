#pragma once
// A file system held in memory, for walks that must fail in ways a real disk
// will not readily produce: a read error halfway through a file, a status
// that cannot be read.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "platform/files.h"
#include "platform/text.h"

namespace vt::testing {

class MemoryFileSystem final : public fs::FileSystem {
 public:
  struct Node {
    mode_t type = S_IFREG;
    std::string content;
    int statErrno = 0;  ///< lstat fails with this
    int openErrno = 0;  ///< opening the file or folder fails with this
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
  Result<std::unique_ptr<fs::Folder>> openFolder(const std::string& path) override {
    const auto it = nodes_.find(path);
    if (it == nodes_.end()) return failed(fail("open", path, ENOENT));
    if (it->second.openErrno != 0) return failed(fail("open", path, it->second.openErrno));
    if (it->second.type != S_IFDIR) return failed(fail("open", path, ENOTDIR));
    return std::unique_ptr<fs::Folder>(std::make_unique<Folder>(*this, path));
  }
  Result<fs::WholeFile> openWhole(const std::string& path) override {
    const auto it = nodes_.find(path);
    if (it == nodes_.end()) return failed(fail("open", path, ENOENT));
    if (it->second.openErrno != 0) return failed(fail("open", path, it->second.openErrno));
    if (it->second.type != S_IFREG) return failed(plainError("open " + path + ": not a regular file"));
    return fs::WholeFile{std::make_unique<Reader>(it->second, path), it->second.content.size()};
  }

 private:
  // The node's content, failing where the node says.
  class Reader final : public fs::Reader {
   public:
    Reader(const Node& n, std::string path) : node_(n), path_(std::move(path)), content_(n.content) {}
    Result<size_t> read(char* dst, size_t n) override {
      if (at_ + n > node_.failReadAfter) return failed(fail("read", path_, EIO));
      auto got = content_.read(dst, n);
      if (got) at_ += *got;
      return got;
    }

   private:
    const Node& node_;
    std::string path_;
    fs::MemoryReader content_;
    size_t at_ = 0;
  };
  // Lists names without their types, as some file systems do, so that
  // every entry's status is read.
  class Folder final : public fs::Folder {
   public:
    Folder(MemoryFileSystem& files, std::string path) : files_(files), path_(std::move(path)) {}
    Result<std::vector<fs::Listed>> list() override {
      std::vector<fs::Listed> names;
      for (const auto& [p, node] : files_.nodes_)
        if (p.size() > path_.size() + 1 && p.compare(0, path_.size() + 1, path_ + "/") == 0 &&
            p.find('/', path_.size() + 1) == std::string::npos)
          names.push_back(fs::Listed{p.substr(path_.size() + 1), fs::Listed::Kind::unknown});
      return names;
    }
    Result<struct stat> status(const std::string& name) override { return files_.status(path_ + "/" + name, false); }
    Result<std::unique_ptr<fs::Folder>> openFolder(const std::string& name) override {
      return files_.openFolder(path_ + "/" + name);
    }
    Result<std::unique_ptr<fs::Reader>> openFile(const std::string& name, const struct stat&) override {
      const std::string path = path_ + "/" + name;
      const Node& n = files_.nodes_.at(path);
      if (n.openErrno != 0) return failed(fail("open", path, n.openErrno));
      return std::unique_ptr<fs::Reader>(std::make_unique<Reader>(n, path));
    }

   private:
    MemoryFileSystem& files_;
    std::string path_;
  };
  static Error fail(const char* op, const std::string& path, int err) {
    return plainError(text::cat(op, " ", path, ": ", text::errnoText(err)));
  }
  std::map<std::string, Node> nodes_;
};

}  // namespace vt::testing
