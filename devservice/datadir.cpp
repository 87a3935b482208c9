/*
 * Checks the service's data folder and hands out the signing secret kept in it. loadSecret first
 * runs securedDataDir, so the secret is neither read nor created in a folder that fails the owner
 * and mode checks. An existing secret file is checked through its open descriptor and then read; a
 * missing one is filled with new random text. Nothing is cached, so each call looks at the disk
 * again.
 */
#include "devservice/datadir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"
#include "platform/text.h"
#include "devservice/tokens.h"

namespace vt::dev {
namespace {

// The mask keeps the permission, set-id and sticky bits and drops the file type: st_mode 040775
// gives "0775".
std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

Status securedDataDir(const std::string& dataDir) {
  // EEXIST does not say what is at the path, so it passes here and the checks below decide.
  if (::mkdir(dataDir.c_str(), 0700) != 0 && errno != EEXIST)
    return failed(plainError(text::cat("cannot create the data folder ", dataDir, ": ", text::errnoText(errno))));
  struct stat st;
  // lstat looks at a link itself, where stat would report the folder it points to.
  if (::lstat(dataDir.c_str(), &st) != 0)
    return failed(plainError(text::cat("cannot read the data folder ", dataDir, ": ", text::errnoText(errno))));
  if (!S_ISDIR(st.st_mode))
    return failed(plainError(text::cat("the data folder ", dataDir, " is not a folder (a link or a file is in its place); ",
                                       "choose another --data")));
  if (st.st_uid != ::geteuid())
    return failed(plainError(text::cat("the data folder ", dataDir, " belongs to another user; its signing secret ",
                                       "would not be private. Choose a folder of your own with --data")));
  // Mode 0755 passes, since others can only read; 0775 leaves 020 under this mask and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return failed(plainError(text::cat("the data folder ", dataDir, " is writable by others (mode ", octal(st.st_mode),
                                       "), who could plant a signing secret; run chmod go-w ", dataDir,
                                       " or choose another --data")));
  return {};
}

Result<std::string> loadSecret(const std::string& dataDir) {
  if (auto s = securedDataDir(dataDir); !s) return failed(s.error());
  const std::string path = dataDir + "/secret";
  // O_NOFOLLOW makes opening a link fail. O_NONBLOCK keeps the open from waiting for a writer when
  // a FIFO has this name, so that the file type check can refuse it.
  fs::File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // Only a missing file leads on to creating one; after any other failure an existing secret might
  // be there, and it must not be replaced.
  if (!f && errno != ENOENT) return failed(plainError(text::cat("cannot open the signing secret ", path, ": ",
                                                                 text::errnoText(errno), "; remove it to make a new one")));
  if (f) {
    struct stat st;
    if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode))
      return failed(plainError(text::cat("the signing secret ", path, " is not a regular file; remove it")));
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      return failed(plainError(text::cat("the signing secret ", path, " may be read or written by others (mode ",
                                         octal(st.st_mode), "); anyone who read it can mint tokens. Run chmod 600 ",
                                         path, " if only you could, or remove it to make a new one")));
    std::string secret(4096, '\0');
    auto n = fs::readFull(f.fd(), secret.data(), secret.size(), path, true);
    if (!n) return failed(n.error());
    secret.resize(*n);
    if (!secret.empty()) return secret;
    return failed(plainError(text::cat("the signing secret ", path, " is empty; remove it to make a new one")));
  }
  const std::string secret = randomHex(32);
  auto created = fs::createNew(path, 0600);
  if (!created) return failed(created.error());
  if (auto s = fs::writeAll(created->fd(), secret.data(), secret.size(), path); !s) {
    ::unlink(path.c_str());  // an empty secret file would stop every later start
    return failed(s.error());
  }
  return secret;
}

}  // namespace vt::dev
