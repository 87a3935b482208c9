#pragma once
// URL references (RFC 3986) and the form encoding used in queries and
// request bodies.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace vt::url {

struct Url {
  std::string scheme;    ///< lower case; empty for a relative reference
  std::string userinfo;  ///< as written, without the "@"
  std::string host;      ///< as written, with ":port" when one is given
  bool hasAuthority = false;
  std::string path;      ///< percent-escapes decoded
  std::string rawPath;   ///< as written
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

/// Percent-encodes (upper-case hex) every byte for which `keep` is false;
/// with `spaceAsPlus`, a space becomes "+" instead.
std::string percentEncode(std::string_view s, bool (*keep)(unsigned char), bool spaceAsPlus = false);

/// A decoded path as it stands in a URL: each segment percent-encoded so
/// that the URL leads back to the same path. "/" separates segments and
/// stays; letters, digits and "-._~!$&'()*+,;=:@" stay; every other byte
/// ("%", "#", "?", space, controls, non-ASCII) becomes %XX.
std::string encodePath(std::string_view path);

/// A URL as it goes on the wire: bytes that cannot stand in a URL (space,
/// controls, non-ASCII, quotes, angle brackets and the like) are
/// percent-encoded; everything else, existing escapes included, stays.
std::string wireForm(std::string_view u);

/// The password in a URL's user information, as written; "" when there is
/// none. Works on texts that do not parse as URLs too, so that a malformed
/// URL's password can still be kept out of output.
std::string passwordOf(std::string_view raw);

/// `raw` fit to show: a password becomes "***" (the user name stays) and,
/// with `hideQueryValues`, so does every query value. The rest stays as
/// written.
std::string redacted(std::string_view raw, bool hideQueryValues = false);

/// `text` with the password of every URL in it shown as "***", whatever its
/// length: wherever "scheme://user:password@" stands, up to the end of the
/// URL's authority (the first "/", "?", "#", white space or quote).
std::string hidePasswords(std::string_view text);

/// A URL path in its one form: without trailing slashes, "/" for the root.
/// Two app paths name the same app exactly when their forms are equal.
std::string canonicalPath(std::string_view path);

/// Whether host name `host` is `domain` or a subdomain of it, in any case.
bool isDomainOrSubdomain(std::string_view host, std::string_view domain);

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

/// Whether an IP address (`size` bytes in network order: 4 for IPv4, 16
/// for IPv6) is one of this machine's loopback addresses: 127.0.0.0/8,
/// ::1, or 127.0.0.0/8 written as an IPv4-mapped IPv6 address.
bool isLoopbackAddress(const unsigned char* bytes, size_t size);

}  // namespace vt::url
