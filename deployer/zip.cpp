#include "deployer/zip.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <optional>

#include "platform/text.h"

namespace vt {

Result<bool> addZipEntry(ZipWriter& w, fs::Folder& parent, const std::string& name, const std::string& entryName,
                         const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  // Opened before the entry starts: a file replaced since the walk looked
  // (by a FIFO, a device, a folder, a link) is skipped like any other
  // entry that is not a regular file.
  auto reader = parent.openFile(name, st);
  if (!reader) return failed(reader.error());
  if (!*reader) return false;
  if (auto s = w.create(entryName); !s) return failed(s.error());
  if (auto s = w.copyFrom(**reader); !s) return failed(s.error());
  return true;
}

bool secretByName(std::string_view name) {
  static constexpr std::string_view kNames[] = {".env",   ".npmrc", ".netrc",  ".git-credentials", ".pypirc",
                                                "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames) || text::hasPrefix(name, ".env.");
}

namespace {

// Whether `name` ends in `suffix`, given in lower case, with ASCII letters
// in `name` taken in either case.
bool endsInFolded(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name.remove_prefix(name.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

bool mayBePrivateKey(std::string_view name) { return endsInFolded(name, ".pem") || endsInFolded(name, ".key"); }

bool privateKeyStart(std::string_view head) {
  head = head.substr(0, head.find('\n'));
  return text::hasPrefix(head, "-----BEGIN ") && head.find("PRIVATE KEY-----") != std::string_view::npos;
}

namespace {

// The status a listing tells of an entry's type, when it tells one: enough
// to skip what is not a regular file and to descend into folders. The
// file itself is checked again when it is opened.
std::optional<struct stat> statusFromListing(fs::Listed::Kind kind) {
  struct stat st {};
  switch (kind) {
    case fs::Listed::Kind::regular: st.st_mode = S_IFREG; return st;
    case fs::Listed::Kind::folder: st.st_mode = S_IFDIR; return st;
    case fs::Listed::Kind::link: st.st_mode = S_IFLNK; return st;
    case fs::Listed::Kind::other: st.st_mode = S_IFIFO; return st;  // a pipe, socket or device: skipped
    case fs::Listed::Kind::unknown: return std::nullopt;
  }
  return std::nullopt;
}

// A repository's history is never published: a version-control folder
// (or the ".git" file of a worktree) is left out wherever it stands. Every
// other name, dotfiles such as ".well-known" included, is packed.
bool versionControl(std::string_view name) { return name == ".git" || name == ".hg" || name == ".svn"; }

// The first line of a file that may be a private key: enough bytes for
// any PEM header. A file that cannot be read here is left to packing.
bool holdsPrivateKey(fs::Folder& folder, const std::string& name, const struct stat& st) {
  auto reader = folder.openFile(name, st);
  if (!reader || !*reader) return false;
  char head[80];
  auto n = (**reader).read(head, sizeof head);
  return n && privateKeyStart(std::string_view(head, *n));
}

// What the walk does with each regular file it meets: gives whether the
// file was taken.
using Visit = std::function<Result<bool>(fs::Folder& parent, const std::string& name, const std::string& entryName,
                                         const struct stat& st)>;

// Visits every regular file below `folder`, whose entry names start with
// `prefix`: depth-first, pre-order, names sorted by bytes within each
// folder. Every folder and file is opened relative to its parent's open
// descriptor and never through a link, so nothing outside the tree is read
// even when a folder is swapped for a link while it is walked.
Status walk(fs::Folder& folder, const std::string& prefix, const Visit& visit, Findings& findings) {
  auto names = folder.list();
  if (!names) return failed(names.error());
  std::sort(names->begin(), names->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  if (prefix.empty()) findings.noIndex = true;
  for (const fs::Listed& n : *names) {
    if (versionControl(n.name)) continue;
    const std::string entryName = prefix + n.name;
    auto st = statusFromListing(n.kind);
    if (!st) {
      auto read = folder.status(n.name);
      if (!read) return failed(read.error());
      st = *read;
    }
    if (S_ISLNK(st->st_mode)) ++findings.links;
    if (S_ISDIR(st->st_mode)) {
      auto sub = folder.openFolder(n.name);
      if (!sub) return failed(sub.error());
      if (!*sub) continue;  // no longer a folder: skipped like a link
      if (auto s = walk(**sub, entryName + "/", visit, findings); !s) return s;
      continue;
    }
    if (!S_ISREG(st->st_mode)) continue;
    if (entryName == "index.html") findings.noIndex = false;
    if (secretByName(n.name) || (mayBePrivateKey(n.name) && holdsPrivateKey(folder, n.name, *st)))
      findings.secrets.push_back(entryName);
    auto r = visit(folder, n.name, entryName, *st);
    if (!r) return failed(r.error());
  }
  return {};
}

}  // namespace

Result<Source> checkPath(const std::string& path, fs::FileSystem& files) {
  auto st = files.status(path, true);
  if (!st) return failed(errf(code::kPathError, text::cat("cannot read ", path, ": ", st.error().text())));
  if (S_ISDIR(st->st_mode)) return Source{path, Source::Kind::folder};
  if (!text::hasSuffix(text::toLower(path), ".zip"))
    return failed(errf(code::kPathError,
                       text::cat(path, " is a file but not a .zip (pass a folder to zip, or a .zip to upload)")));
  // A FIFO or a device would block the read or never end it.
  if (!S_ISREG(st->st_mode)) return failed(errf(code::kPathError, text::cat("cannot read ", path, ": not a regular file")));
  return Source{path, Source::Kind::zipFile};
}

Result<Findings> survey(const Source& source, fs::FileSystem& files) {
  Findings seen;
  if (source.kind != Source::Kind::folder) return seen;
  auto root = files.openFolder(source.path);
  if (!root) return failed(configFailure(root.error()));
  const Visit look = [](fs::Folder&, const std::string&, const std::string&, const struct stat&) -> Result<bool> {
    return true;
  };
  if (auto s = walk(**root, "", look, seen); !s) return failed(configFailure(s.error()));
  return seen;
}

Result<ByteBuffer> zipDir(const std::string& folder, fs::FileSystem& files, const OnPacked& onPacked,
                          Findings* findings) {
  try {
    ByteBuffer buf;
    ZipWriter writer(buf);
    size_t added = 0;
    // The folder argument is the user's own choice, so a link given there is
    // followed; links inside it never are.
    // What cannot be read below it is the path's problem, and the user's
    // to mend.
    auto root = files.openFolder(folder);
    if (!root) return failed(configFailure(root.error()));
    Findings seen;
    const Visit add = [&](fs::Folder& parent, const std::string& name, const std::string& entryName,
                          const struct stat& st) -> Result<bool> {
      auto r = addZipEntry(writer, parent, name, entryName, st);
      if (r && *r) {
        ++added;
        if (onPacked && !onPacked(Packed{added, writer.contentBytes()})) return failed(plainError("cancelled"));
      }
      return r;
    };
    if (auto s = walk(**root, "", add, seen); !s) return failed(configFailure(s.error()));
    if (auto s = writer.close(); !s) return failed(configFailure(s.error()));
    if (added == 0) return failed(errf(code::kPathError, text::cat("nothing to deploy: ", folder, " has no files")));
    if (findings != nullptr) *findings = std::move(seen);
    return buf;
  } catch (const std::bad_alloc&) {
    // Like a .zip too large to hold: the deploy failed for want of memory.
    return failed(errf(code::kDeployFailed, text::cat("zip ", folder, ": out of memory")));
  }
}

Result<ByteBuffer> bundle(const Source& source, fs::FileSystem& files, const OnPacked& onPacked, Findings* findings) {
  if (source.kind == Source::Kind::folder) return zipDir(source.path, files, onPacked, findings);
  const std::string& path = source.path;
  const auto cannotRead = [&path](const Error& e) {
    return failed(errf(code::kPathError, text::cat("cannot read ", path, ": ", e.text())));
  };
  // Opened without blocking and refused unless it is a regular file; read
  // to exactly the size it had when opened, so the upload is a snapshot
  // that a file growing meanwhile cannot grow. (A private mapping of the
  // file would be no snapshot: truncating a file takes even the private
  // copies of its pages away.)
  auto file = files.openWhole(path);
  if (!file) return cannotRead(file.error());
  // Read whole before a byte is sent, it must fit: a deploy that cannot be
  // held fails here, before anything is read, not when memory runs out.
  const auto tooLarge = [&file] {
    return failed(errf(code::kDeployFailed, text::cat("cannot hold the ", text::byteSize(file->size), " archive in memory")));
  };
  if (file->size > std::numeric_limits<size_t>::max() || !ByteBuffer::fits(file->size)) return tooLarge();
  try {
    const size_t size = static_cast<size_t>(file->size);
    // Into memory of this process where it comes in huge pages (taken at
    // once, a fault per 2 MiB); else into a memory file by the kernel, when
    // the system has them, and sent from there: that copy costs this
    // process no page of fresh memory, which in 4 KiB pages costs a fault
    // each.
    ByteBuffer buf = ByteBuffer::getsHugePages(size) ? ByteBuffer() : ByteBuffer::memoryFile(size);
    auto n = buf.fd() >= 0 ? file->reader->readInto(buf.fd(), size) : file->reader->read(buf.reserveExactly(size), size);
    if (!n) return cannotRead(n.error());
    if (*n != size)
      return cannotRead(plainError(fs::shrankText(size, *n)));
    buf.commit(size);
    return buf;
  } catch (const std::bad_alloc&) {
    return tooLarge();
  }
}

}  // namespace vt
