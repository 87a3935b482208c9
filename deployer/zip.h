#pragma once
// The deploy path and the archive uploaded for it: a folder is packed into a
// ZIP archive in memory; a .zip file is sent as it is.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "deployer/errors.h"
#include "deployer/platform/buffer.h"
#include "deployer/platform/files.h"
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
using OnPacked = std::function<void(const Packed&)>;

/// The bytes to upload for `source`. Each is opened as what the check found
/// it to be (a folder, or a regular file), so a path that changed since is
/// refused by the open itself.
[[nodiscard]] Result<ByteBuffer> bundle(const Source& source, fs::FileSystem& files, const OnPacked& onPacked = {});

/// The archive of every regular file below `folder`, in a depth-first walk
/// with names sorted by bytes within each folder. Links are never followed
/// below the folder itself; ".git", ".hg" and ".svn" are left out.
/// `onPacked` hears of every file added.
[[nodiscard]] Result<ByteBuffer> zipDir(const std::string& folder, fs::FileSystem& files, const OnPacked& onPacked = {});

/// Adds the walked entry `name` of `parent` as `entryName`: regular files
/// only, and only while the file is still the one the walk saw. Gives
/// whether it was added.
[[nodiscard]] Result<bool> addZipEntry(ZipWriter& w, fs::Folder& parent, const std::string& name,
                                       const std::string& entryName, const struct stat& st);

}  // namespace vt
