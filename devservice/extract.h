#pragma once
// Reading an uploaded archive and extracting it into a release folder,
// refusing anything that could land outside it or cost more than it says.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "deployer/errors.h"

namespace vt::dev {

/// The largest total of uncompressed bytes one release may hold.
inline constexpr uint64_t kMaxExtracted = uint64_t{2} << 30;

/// One entry of the central directory.
struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0, uncompressedSize = 0, offset = 0;
};

/// The central directory of `archive`. Every field is read only from within
/// the record it belongs to; anything malformed is an error.
[[nodiscard]] Result<std::vector<ZipEntry>> readDirectory(std::string_view archive);

/// Checks an entry name: relative, "/"-separated, no "..", no backslash, no
/// NUL, no empty or "." segment. Gives the reason for a refusal, or "".
std::string unsafeNameReason(std::string_view name);

/// Extracts `archive` into the new folder `dest`, streaming each entry to
/// its file through a small buffer and checking its size and CRC-32 as it
/// goes. On any failure nothing is left behind and the error says why.
[[nodiscard]] Status extractZip(std::string_view archive, const std::string& dest);

}  // namespace vt::dev
