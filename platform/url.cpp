/*
 * Splits URL references into parts and rebuilds them, converts percent-escapes and form data both
 * ways, and masks passwords for display. Parsing peels one shrinking view: fragment, scheme,
 * query, then authority, and what remains is the path. The decoding here goes through unescape and
 * the encoding through percentEncode, whose callers differ in the bytes they keep. Masking does
 * not go through parse but scans the raw text for "://", so it needs no valid URL. Nothing mutable
 * is kept between calls.
 */
#include "platform/url.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace vt::url {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; with `plusIsSpace`, "+" stands for a space.
Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two characters must follow the "%": in "abc%4", i is 3 and 3 + 2 reaches the size 5, so it
      // fails before s[i + 2] is read.
      if (i + 2 >= s.size()) return failed(plainError(text::cat("invalid URL escape ", text::quote(s.substr(i)))));
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return failed(plainError(text::cat("invalid URL escape ", text::quote(s.substr(i, 3)))));
      // "%2F" gives 2 * 16 + 15 = 47, a "/". Output is not scanned again, so "%2541" becomes "%41"
      // and not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hostCharAllowed(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (isAlpha(c) || isDigit(c)) return true;
  // "%" passes here because checkHost tests the escapes afterwards; brackets and colons serve IPv6
  // addresses and ports.
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// True for an empty view, so a host without a port, or with a bare trailing ":", passes.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), isDigit);
}

Status checkHost(std::string_view host) {
  for (char c : host)
    if (!hostCharAllowed(c)) return failed(plainError(text::cat("invalid character ", text::quote(std::string(1, c)), " in host name")));
  std::string_view port;
  // Colons inside the brackets belong to the address, so the port is sought after "]":
  // "[::1]:8080" leaves ":8080" as rest.
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return failed(plainError("missing ']' in host"));
    const auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return failed(plainError(text::cat("invalid port ", text::quote(rest), " after host")));
      port = rest.substr(1);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
  }
  if (!allDigits(port)) return failed(plainError(text::cat("invalid port ", text::quote(text::cat(":", port)), " after host")));
  // Decoded just to test the escapes; the result is dropped and parse stores the host as written.
  if (auto decoded = unescape(host, false); !decoded) return failed(decoded.error());
  return {};
}

}  // namespace

std::string Url::hostname() const {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    // The text starts at index 1, hence close - 1 characters: in "[::1]:80" close is 4, which
    // gives the three of "::1".
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  const auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string Url::port() const {
  const auto close = host.rfind(']');
  const auto colon = host.rfind(':');
  // A last colon before "]" is part of the address: "[::1]" has its colon at 2 and the bracket at
  // 4, so there is no port.
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) return "";
  return host.substr(colon + 1);
}

std::string Url::withQuery(std::string_view query) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  out += rawPath;
  // Written for an empty query too, so "/a" becomes "/a?".
  out += "?";
  out += query;
  if (hasFragment) {
    out += "#";
    out += fragment;
  }
  return out;
}

Result<Url> parse(std::string_view s) {
  // The cast matters where char is signed: non-ASCII bytes would be negative and count as control
  // characters.
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return failed(plainError("invalid control character in URL"));
  Url u;
  std::string_view rest = s;
  // The fragment goes first because it may hold "?", ":" or "/": "a#b?c" has the fragment "b?c"
  // and no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    auto frag = unescape(rest.substr(hash + 1), false);
    if (!frag) return failed(frag.error());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return failed(plainError("missing protocol scheme"));
      u.scheme = text::toLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Reached at the first character that cannot continue a scheme, and also after a scheme was
    // cut off, when i no longer matches the shortened rest.
    break;
  }
  // Cut before the authority is read, so that "//h?x=/@y" yields the host "h" and neither the "/"
  // nor the "@" of the query is taken for a delimiter.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (text::hasPrefix(rest, "//")) {
    u.hasAuthority = true;
    rest = rest.substr(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" separates, so "a@b@h" has the user information "a@b" and the host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto ok = checkHost(authority); !ok) return failed(ok.error());
    u.host = std::string(authority);
  } else if (u.scheme.empty()) {
    // A relative path whose first segment holds a colon would read as a scheme.
    const auto colon = rest.find(':');
    // "1a:b" is refused, since a digit cannot start a scheme; "./1a:b" passes because a "/" comes
    // before the colon.
    if (colon != std::string_view::npos && rest.substr(0, colon).find('/') == std::string_view::npos)
      return failed(plainError("first path segment in URL cannot contain colon"));
  }
  u.rawPath = std::string(rest);
  // Decoding comes after all splitting, so an escaped delimiter stays data: "/a%3Fb" gives the
  // path "/a?b" and no query.
  auto path = unescape(rest, false);
  if (!path) return failed(path.error());
  u.path = *path;
  return u;
}

std::string percentEncode(std::string_view s, bool (*keep)(unsigned char), bool spaceAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // keep is asked first, so a space it accepts stays a space even with spaceAsPlus.
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // c is unsigned, so the shift gives 0 to 15: byte 0xE9 becomes "%E9". A negative value would
      // index outside kHex.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "%" is among the kept bytes, so existing escapes are not encoded twice and a second pass changes
// nothing.
std::string wireForm(std::string_view u) {
  return percentEncode(u, [](unsigned char c) {
    return isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
           std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A literal "+" becomes "%2B", which keeps it apart from a space: "a+b c" gives "a%2Bb+c", and
// parseQuery restores it.
std::string formEscape(std::string_view s) {
  return percentEncode(
      s,
      [](unsigned char c) {
        return isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' ||
               c == '~';
      },
      true);
}

namespace {

// The one scanner of user information: for the "://" at `sep`, where the
// authority's user information stands, [begin, end) before its "@", and
// where its password starts (end when it has none). The authority ends at
// the first of `ends`. Empty when there is no user information.
struct Userinfo {
  // With all three at 0, password equals end, which callers read as no password.
  size_t begin = 0, end = 0, password = 0;
};
Userinfo userinfoAt(std::string_view text, size_t sep, std::string_view ends) {
  const size_t begin = sep + 3;
  const size_t authorityEnd = std::min(text.find_first_of(ends, begin), text.size());
  const auto at = text.substr(begin, authorityEnd - begin).rfind('@');
  if (at == std::string_view::npos) return {};
  const auto colon = text.substr(begin, at).find(':');
  return {begin, begin + at, colon == std::string_view::npos ? begin + at : begin + colon + 1};
}

// A URL's user information: its authority ends at its path, query or
// fragment.
Userinfo userinfoSpan(std::string_view raw) {
  const auto sep = raw.find("://");
  return sep == std::string_view::npos ? Userinfo{} : userinfoAt(raw, sep, "/?#");
}

}  // namespace

std::string passwordOf(std::string_view raw) {
  const Userinfo u = userinfoSpan(raw);
  return std::string(raw.substr(u.password, u.end - u.password));
}

std::string redacted(std::string_view raw, bool hideQueryValues) {
  std::string out;
  // An empty password, as in "ann:@", also has password equal to end and gets no mask.
  if (const Userinfo u = userinfoSpan(raw); u.password < u.end) {
    out.append(raw.substr(0, u.password));
    out.append("***");
    // The remaining text starts at the "@", so the steps below copy it and the host without
    // touching the password again.
    raw.remove_prefix(u.end);
  }
  const auto q = raw.find('?');
  if (!hideQueryValues || q == std::string_view::npos) return out.append(raw);
  out.append(raw.substr(0, q + 1));
  const auto hash = raw.find('#', q);
  std::string_view query = raw.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  for (bool first = true; !query.empty() || first; first = false) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    const auto eq = pair.find('=');
    out.append(pair.substr(0, eq));
    // A name without "=" and an empty value show as they are: "a=1&b=&c" becomes "a=***&b=&c".
    if (eq != std::string_view::npos) out.append(eq + 1 == pair.size() ? "=" : "=***");
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (amp == std::string_view::npos) break;
  }
  if (hash != std::string_view::npos) out.append(raw.substr(hash));
  return out;
}

std::string hidePasswords(std::string_view text) {
  std::string out;
  // In running text a URL also ends at a quote or white space.
  for (size_t sep; (sep = text.find("://")) != std::string_view::npos;) {
    const Userinfo u = userinfoAt(text, sep, "/?#\"' \t\r\n");
    // Skipping just past this "://" lets the search go on to the next URL; either branch shortens
    // text, so the loop ends.
    if (u.password >= u.end) {
      out.append(text.substr(0, sep + 3));
      text.remove_prefix(sep + 3);
      continue;
    }
    out.append(text.substr(0, u.password)).append("***");
    text.remove_prefix(u.end);
  }
  return out.append(text);
}

// Expects decoded input: "%" is not kept, unlike in wireForm, so an already encoded "%20" would
// become "%2520".
std::string encodePath(std::string_view path) {
  return percentEncode(path, [](unsigned char c) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return letterOrDigit || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string canonicalPath(std::string_view path) {
  std::string p = text::trimTrailingSlashes(path);
  // A path that trims down to nothing becomes "/", so the result is never empty.
  return p.empty() ? std::string("/") : p;
}

bool isDomainOrSubdomain(std::string_view host, std::string_view domain) {
  const std::string h = text::toLower(host), d = text::toLower(domain);
  if (h == d) return true;
  // An address has no subdomains.
  const bool address = d.empty() || d.find(':') != std::string::npos ||
                       d.find_first_not_of("0123456789.") == std::string::npos;
  // The dot before the suffix keeps "notexample.com" from matching "example.com". The size test
  // must come first, or the index would wrap around.
  return !address && (h.size() > d.size() && text::hasSuffix(h, d) && h[h.size() - d.size() - 1] == '.');
}

Pairs parseQuery(std::string_view raw) {
  Pairs out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // raw moves on before the checks below, so a skipped pair cannot stall the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    // Names and values are decoded after the split, so "a=1%262" is one pair with the value "1&2".
    auto name = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string encodeSorted(const Pairs& pairs) {
  Pairs sorted = pairs;
  // Stability keeps repeated names in their given order: b=1, a=2, b=0 becomes "a=2&b=1&b=0".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    // A pair writes at least its "=", so an empty out means that this is the first one.
    if (!out.empty()) out.push_back('&');
    out += formEscape(name);
    out.push_back('=');
    out += formEscape(value);
  }
  return out;
}

bool isLoopbackAddress(const unsigned char* bytes, size_t size) {
  if (size == 4) return bytes[0] == 127;
  // Other sizes are refused before any byte is read; the comparisons below need all 16.
  if (size != 16) return false;
  static constexpr unsigned char v6loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, v6loopback, 16) == 0 || (std::memcmp(bytes, mapped, 12) == 0 && bytes[12] == 127);
}

}  // namespace vt::url
