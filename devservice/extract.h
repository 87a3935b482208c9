#pragma once
// Extracting an uploaded archive into a release folder, refusing anything
// that could land outside it.
#include <string>
#include <string_view>

#include "deployer/errors.h"

namespace vt::dev {

/// The largest total of uncompressed bytes one release may hold.
inline constexpr uint64_t kMaxExtracted = uint64_t{2} << 30;

/// Checks an entry name: relative, "/"-separated, no "..", no backslash, no
/// NUL, no empty or "." segment. Gives the reason for a refusal, or "".
std::string unsafeNameReason(std::string_view name);

/// Extracts `archive` into the new folder `dest`. On any failure nothing is
/// left behind and the error says why.
[[nodiscard]] Status extractZip(std::string_view archive, const std::string& dest);

}  // namespace vt::dev
