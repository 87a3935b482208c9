#pragma once
// A file system of a test's own, as small as the test asks: a tmpfs mounted
// on a temporary folder, unmounted when done. Mounting needs the right to;
// a test skips when it has not.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fixtures.h"

namespace vt::testing {

class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size) {
    auto [rc, out] = shell("mount -t tmpfs -o size=" + size + ",mode=0700 tmpfs " + dir_.str() + " 2>&1");
    mounted_ = rc == 0;
    why_ = out;
  }
  ~SmallDisk() {
    if (mounted_) shell("umount -l " + dir_.str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string str() const { return dir_.str(); }
  /// Takes all the room left but `spare` bytes with a file of its own.
  void fillLeaving(uint64_t spare) const {
    const auto free = std::filesystem::space(dir_.path()).available;
    std::ofstream(dir_.path() / "filler", std::ios::binary) << std::string(free > spare ? free - spare : 0, 'f');
  }
  void makeRoom() const { std::filesystem::remove(dir_.path() / "filler"); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace vt::testing
