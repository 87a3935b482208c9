#pragma once
// The deploy path and the archive uploaded for it: a folder is packed into a
// ZIP archive in memory; a .zip file is sent as it is.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "deployer/errors.h"
#include "platform/buffer.h"
#include "platform/files.h"
#include "deployer/zipwriter.h"

namespace vt {

/// The deploy path as its check found it: a folder to pack, or a .zip to
/// send as it is.
struct Source {
  enum class Kind { folder, zipFile };
  std::string path;  ///< as typed
  Kind kind = Kind::folder;
};

/// Accepts a folder, or a regular file whose name ends in ".zip" (any
/// case), links followed.
[[nodiscard]] Result<Source> checkPath(const std::string& path, fs::FileSystem& files);

/// How far packing a folder has come: files added and their bytes read.
struct Packed {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
/// Hears of each file packed; false stops packing, which then fails with
/// "cancelled".
using OnPacked = std::function<bool(const Packed&)>;

/// What a walk of a folder noticed that a person should hear before it is
/// published. Nothing here changes what is packed.
struct Findings {
  /// Entry names of files that usually hold secrets (".env", ".npmrc",
  /// private keys and the like), in the order of the walk.
  std::vector<std::string> secrets;
  /// Symbolic links below the folder, which are never followed.
  uint64_t links = 0;
  /// The folder has no regular file "index.html" at its root.
  bool noIndex = false;
};

/// Whether a file named `name` usually holds a secret, told by its name
/// alone: ".env" and ".env.*", ".npmrc", ".netrc", ".git-credentials",
/// ".pypirc", and SSH private keys ("id_rsa", "id_ed25519", ...).
bool secretByName(std::string_view name);
/// Whether a file named `name` may be a private key, which its first line
/// tells: "*.pem" and "*.key".
bool mayBePrivateKey(std::string_view name);
/// Whether a file's first bytes are a PEM private key's first line
/// ("-----BEGIN ... PRIVATE KEY-----").
bool privateKeyStart(std::string_view head);

/// The bytes to upload for `source`. Each is opened as what the check found
/// it to be (a folder, or a regular file), so a path that changed since is
/// refused by the open itself. What packing a folder noticed goes to
/// `findings` when given.
[[nodiscard]] Result<ByteBuffer> bundle(const Source& source, fs::FileSystem& files, const OnPacked& onPacked = {},
                                        Findings* findings = nullptr);

/// What packing `source` would notice, from a walk that reads no file but
/// the few that may be private keys: nothing for a .zip.
[[nodiscard]] Result<Findings> survey(const Source& source, fs::FileSystem& files);

/// The archive of every regular file below `folder`, in a depth-first walk
/// with names sorted by bytes within each folder. Links are never followed
/// below the folder itself; ".git", ".hg" and ".svn" are left out.
/// `onPacked` hears of every file added; `findings`, when given, of what
/// the walk noticed.
[[nodiscard]] Result<ByteBuffer> zipDir(const std::string& folder, fs::FileSystem& files, const OnPacked& onPacked = {},
                                        Findings* findings = nullptr);

/// Adds the walked entry `name` of `parent` as `entryName`: regular files
/// only, and only while the file is still the one the walk saw. Gives
/// whether it was added.
[[nodiscard]] Result<bool> addZipEntry(ZipWriter& w, fs::Folder& parent, const std::string& name,
                                       const std::string& entryName, const struct stat& st);

}  // namespace vt
