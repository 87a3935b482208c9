#pragma once
// The stand-in's data folder: who may use it, the signing secret only its
// owner can read, and where each release's files and uploads live in it.
#include <string>

#include "platform/error.h"

namespace vt::dev {

/// Makes the data folder (mode 0700) when it is missing, and refuses one
/// that others could write to, the way ssh refuses loose key permissions:
/// the error says what to fix.
[[nodiscard]] Status securedDataDir(const std::string& dataDir);

/// Loads the signing secret from the data folder, creating it (mode 0600)
/// on first use. A secret that another user owns, or that others may read
/// or write, is refused, with what to fix. There is no built-in key.
[[nodiscard]] Result<std::string> loadSecret(const std::string& dataDir);

/// Where things live in the data folder.
class DataDir {
 public:
  explicit DataDir(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }
  /// The folder of releases, and of uploads being received.
  std::string releases() const { return root_ + "/releases"; }
  std::string uploads() const { return root_ + "/uploads"; }
  /// Release folders that no record owns, set aside for an operator.
  std::string orphans() const { return root_ + "/orphans"; }
  /// A release's own folder, and where its upload is received.
  std::string release(const std::string& id) const { return releases() + "/" + id; }
  std::string upload(const std::string& id) const { return uploads() + "/" + id + ".zip"; }

 private:
  std::string root_;
};

}  // namespace vt::dev
