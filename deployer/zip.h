#pragma once
// The deploy path and the archive uploaded for it: a folder is packed into a
// ZIP archive in memory; a .zip file is sent as it is.
#include <sys/stat.h>

#include <string>

#include "deployer/errors.h"
#include "deployer/platform/buffer.h"
#include "deployer/platform/files.h"
#include "deployer/zipwriter.h"

namespace vt {

/// Accepts a folder, or a regular file whose name ends in ".zip" (any
/// case). Gives the path's status, links followed.
[[nodiscard]] Result<struct stat> checkPath(const std::string& path, fs::FileSystem& files);

/// The bytes to upload for `path`.
[[nodiscard]] Result<ByteBuffer> bundle(const std::string& path, fs::FileSystem& files);

/// The archive of every regular file below `folder`, in a depth-first walk
/// with names sorted by bytes within each folder. Links are never followed
/// below the folder itself; ".git", ".hg" and ".svn" are left out.
[[nodiscard]] Result<ByteBuffer> zipDir(const std::string& folder, fs::FileSystem& files);

/// Adds the walked entry `name` of `parent` as `entryName`: regular files
/// only, and only while the file is still the one the walk saw. Gives
/// whether it was added.
[[nodiscard]] Result<bool> addZipEntry(ZipWriter& w, fs::Folder& parent, const std::string& name,
                                       const std::string& entryName, const struct stat& st);

}  // namespace vt
