#pragma once
// URL references (RFC 3986) and the form encoding used in queries and
// request bodies.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deployer/errors.h"

namespace vt::url {

struct Url {
  std::string scheme;    ///< lower case; empty for a relative reference
  std::string userinfo;  ///< as written, without the "@"
  std::string host;      ///< as written, with ":port" when one is given
  bool hasAuthority = false;
  std::string path;      ///< percent-escapes decoded
  std::string rawPath;   ///< as written
  bool hasQuery = false;
  std::string rawQuery;  ///< as written, without the "?"
  bool hasFragment = false;
  std::string fragment;  ///< percent-escapes decoded

  /// The host without its port and without IPv6 brackets.
  std::string hostname() const;
  /// The port as written, or "" when none is given.
  std::string port() const;
  /// The reference with `rawQuery` as its query (the rest as written).
  std::string withQuery(std::string_view rawQuery) const;
};

/// Parses a URL reference. Refuses control characters, bad percent-escapes,
/// characters that cannot stand in a host and a port that is not a number.
[[nodiscard]] Result<Url> parse(std::string_view s);

/// Form-encodes one name or value: ASCII letters, digits, "-", "_", "." and
/// "~" stay, a space becomes "+", every other byte becomes %XX (upper case).
std::string formEscape(std::string_view s);

using Pairs = std::vector<std::pair<std::string, std::string>>;

/// Decodes a query or form body: pairs separated by "&", the name ending at
/// the first "=", "+" as a space, percent-escapes decoded. Empty pairs, pairs
/// with ";" and pairs that do not decode are dropped; a pair without "=" has
/// an empty value.
Pairs parseQuery(std::string_view raw);

/// Encodes pairs with names in ascending byte order, the values of one name
/// in their given order, as name=value joined by "&".
std::string encodeSorted(const Pairs& pairs);

}  // namespace vt::url
