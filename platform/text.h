#pragma once
// Small text helpers shared by every unit: Unicode-aware trimming, Go-style
// quoting, UTF-8 checks, case folding and string building.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::text {

/// Removes Unicode white space (the White_Space property: ASCII space, tab,
/// LF, VT, FF, CR, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
/// U+202F, U+205F, U+3000) from both ends. Inner white space is kept.
std::string trim(std::string_view s);

/// Removes every "/" at the end of `s`.
std::string trimTrailingSlashes(std::string_view s);

/// A double-quoted form of `s` with backslash escapes for the quote, the
/// backslash and every non-printable character; invalid UTF-8 bytes are
/// written as \xNN. Printable Unicode is kept as it is.
std::string quote(std::string_view s);

/// `s` fit for a terminal: control characters (C0 except the line feed,
/// DEL, C1) and bytes that are not UTF-8 are written as visible escapes
/// ("\x1b", "\r", "\u009b", "\xff"); everything else stays as it is.
std::string escapeControls(std::string_view s);

/// Each byte as two lower-case hex digits.
std::string hexLower(std::string_view bytes);

/// `text` with every occurrence of `secret` (when not empty) as "***".
std::string maskValue(std::string text, std::string_view secret);

/// ASCII lower case.
std::string toLower(std::string_view s);
/// ASCII upper case.
std::string toUpper(std::string_view s);

/// Case-insensitive equality as used for JSON member names: ASCII letters
/// fold, and so do the two non-ASCII letters that fold to ASCII (U+017F long
/// s and U+212A Kelvin sign).
bool equalFold(std::string_view a, std::string_view b);

bool isValidUTF8(std::string_view s);

/// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

/// Decodes one UTF-8 sequence at `s[i]`. Gives the code point and sets `len`
/// to its length, or gives -1 with `len` = 1 for an invalid byte.
int32_t decodeRune(std::string_view s, size_t i, size_t& len);

void appendRune(std::string& out, int32_t r);

bool hasSuffix(std::string_view s, std::string_view suffix);
bool hasPrefix(std::string_view s, std::string_view prefix);

/// Unpadded base64url (RFC 4648 section 5) with CR and LF skipped; nullopt
/// for any other character outside the alphabet or an impossible length.
std::optional<std::string> base64urlDecode(std::string_view s);
std::string base64urlEncode(std::string_view s);

/// The text form of the last OS error `errnum`, starting in lower case.
std::string errnoText(int errnum);

/// An amount of bytes as people read it, in the unit that suits `scale`:
/// "512 bytes" below 1 KiB, then KiB, MiB or GiB with one decimal
/// ("47.1 GiB"); without the unit when `withUnit` is false, so that two
/// amounts can share one ("1.5 of 3.0 MiB").
std::string byteSize(uint64_t bytes, uint64_t scale, bool withUnit = true);
/// The amount in the unit that suits itself.
inline std::string byteSize(uint64_t bytes) { return byteSize(bytes, bytes); }

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
template <class N>
  requires std::is_integral_v<N> && (!std::is_same_v<N, char>) && (!std::is_same_v<N, bool>)
inline void append(std::string& out, N n) { out.append(std::to_string(n)); }
}  // namespace detail

/// Concatenates texts, characters and integers (in decimal).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (detail::append(out, parts), ...);
  return out;
}

}  // namespace vt::text
