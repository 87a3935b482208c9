/*
 * Handles text as bytes and as UTF-8 code points. decodeRune is the base of trimming, quoting,
 * terminal escaping, UTF-8 checking and repair: their loops ask it for one code point, act on it
 * and move on by the length it gives. An invalid byte comes back as -1 with length 1, so a loop
 * that goes on past it still advances. Case changes cover ASCII letters only and do not depend on
 * the locale. The functions share nothing but constant tables.
 */
#include "platform/text.h"

#include <cstdio>
#include <cstring>

namespace vt::text {
namespace {

bool isUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable as Go's unicode.IsPrint judges it for the code points that occur
// in practice: controls, format characters, separators other than the ASCII
// space, surrogates, private use and non-characters are not printable.
bool isPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x61C || r == 0x180E) return false;
  if (isUnicodeSpace(r)) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  // The second test covers planes 15 and 16, which are private use as a whole.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask finds the last two code points of every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

// Needs i < s.size(). len is set to 1 before anything can fail, so callers may add it to their
// position whatever the outcome.
int32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  size_t need;
  int32_t r, min;
  // C0 and C1 could only start overlong forms of ASCII, and F5 and above would pass U+10FFFF, so
  // none of them is a lead byte here. min is the smallest code point that needs this length.
  if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; r = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { need = 2; r = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { need = 3; r = b0 & 0x07; min = 0x10000; }
  else return -1;
  if (i + need >= s.size()) return -1;  // the sequence runs past the end
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 84 AA gives 0x2, then 0x84, then 0x212A.
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80, which decodes to 0 and is below 0x800, as well as
  // surrogates and values beyond Unicode.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = need + 1;
  return r;
}

// The inverse of decodeRune for valid code points. The range of r is not checked here.
void appendRune(std::string& out, int32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    const int32_t r = decodeRune(s, begin, len);
    if (r < 0 || !isUnicodeSpace(r)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last UTF-8 sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t len;
    const int32_t r = decodeRune(s, start, len);
    // The decoded sequence must reach exactly to end. For a space followed by a stray byte 80, the
    // step back lands on the space, whose length 1 falls short of end, so the trimming stops and
    // both bytes stay.
    if (r < 0 || start + len != end || !isUnicodeSpace(r)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

namespace {

// A backslash escape for a code point that is not shown as it is.
void appendEscape(std::string& out, int32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  int digits;
  if (r < ' ' || r == 0x7F) { out += "\\x"; digits = 2; }
  else if (r < 0x10000) { out += "\\u"; digits = 4; }
  else { out += "\\U"; digits = 8; }
  // Writes the highest digit first, with leading zeros up to the fixed width.
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(r >> (4 * k)) & 15]);
}

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t r = decodeRune(s, i, len);
    if (r < 0) appendByteEscape(out, static_cast<unsigned char>(s[i]));
    else if (r == '"' || r == '\\') out.push_back('\\'), out.push_back(static_cast<char>(r));
    else if (isPrint(r)) appendRune(out, r);
    else appendEscape(out, r);
    // len is 1 for an invalid byte, so each such byte gets an escape of its own.
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t r = decodeRune(s, i, len);
    if (r < 0) appendByteEscape(out, static_cast<unsigned char>(s[i]));
    else if ((r < 0x20 && r != '\n') || (r >= 0x7F && r <= 0x9F)) appendEscape(out, r);
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string maskValue(std::string text, std::string_view secret) {
  // An empty secret would match at every position, and the loop below would insert stars without
  // end.
  if (secret.empty()) return text;
  // The search goes on after the three stars, so a secret that is itself made of stars is not
  // found again in its own mask: "a*b" with secret "*" gives "a***b".
  for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3) text.replace(at, secret.size(), "***");
  return text;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

namespace {
// Folds one member-name character to its ASCII lower-case form, consuming
// the two-byte long s and the three-byte Kelvin sign as single letters.
char foldAt(std::string_view s, size_t& i) {
  // compare cuts its range at the end of s, so a shorter rest does not match and nothing is read
  // past the end.
  if (s.compare(i, 2, "\xC5\xBF") == 0) { i += 2; return 's'; }
  if (s.compare(i, 3, "\xE2\x84\xAA") == 0) { i += 3; return 'k'; }
  char c = s[i++];
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return c;
}
}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  // Two positions are needed because equal names can differ in byte length: the long s takes two
  // bytes and matches a one-byte "s". Other non-ASCII characters are compared byte by byte,
  // without folding.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (foldAt(a, i) != foldAt(b, j)) return false;
  return i == a.size() && j == b.size();
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (decodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    // A cut-off sequence gives one U+FFFD per byte: a final E2 84 becomes two of them.
    if (decodeRune(s, i, len) < 0) out += "\xEF\xBF\xBD";
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> base64urlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  size_t count = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else if (c == '\r' || c == '\n') continue;
    else return std::nullopt;
    ++count;
    // Six bits enter per character and a byte leaves once eight are there. For "TQ" the values 19
    // and 16 make 1232; shifted right by 4 that is 77, "M", and the last four bits are dropped.
    // Older bits that overflow acc have already been written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A single character left over from the groups of four carries six bits, too few for a byte. "="
  // padding was already refused above.
  if (count % 4 == 1) return std::nullopt;
  return out;
}

std::string base64urlEncode(std::string_view s) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The remaining bits are filled up with zeros on the right. For "M", 77, the loop writes 19,
  // "T", and keeps two bits; here 77 << 4 masked to six bits is 16, "Q".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string errnoText(int errnum) {
  std::string t = std::strerror(errnum);
  // The first capital is lowered unless another capital follows it, so a leading acronym keeps its
  // form.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z'))
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

std::string byteSize(uint64_t bytes, uint64_t scale, bool withUnit) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
  if (scale < 1024) return withUnit ? cat(bytes, bytes == 1 ? " byte" : " bytes") : cat(bytes);
  // The unit follows scale, not bytes: with a scale of 3145728 the divisor becomes 1048576, and
  // 1572864 bytes read "1.5". The steps stop at GiB, so larger amounts just get larger numbers.
  int unit = 0;
  double divisor = 1024.0;
  while (unit < 2 && static_cast<double>(scale) >= divisor * 1024.0) divisor *= 1024.0, ++unit;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / divisor);
  return withUnit ? cat(buf, " ", kUnits[unit]) : std::string(buf);
}

}  // namespace vt::text
