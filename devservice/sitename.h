#pragma once
// A site is a host name. It enters in a few places (a token minted for it,
// the token exchange, a token a client presents, the path of /s/<site>/)
// and is kept and compared in one form only: lower case, without a final
// dot, so that Preview.Example.test and preview.example.test are one site.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace vt::dev {

/// `name` as a site is kept: its letters in lower case, without a final
/// dot. Refused unless it is a host name: dot-separated labels of 1 to 63
/// letters, digits and hyphens, no label starting or ending with a hyphen,
/// 253 characters at most; so no scheme, port, path or empty label.
[[nodiscard]] Result<std::string> canonicalSite(std::string_view name);

}  // namespace vt::dev
