/*
 * Pins the text helpers to exact output: trimming, quoting, base64url, escaping for a terminal and
 * sizes. The tests share no state and can run in any order. Several rows hold bytes that are not
 * valid UTF-8, which the helpers must pass on or escape one by one, not drop.
 */
#include <gtest/gtest.h>

#include "platform/flags.h"
#include "platform/text.h"
#include "platform/url.h"

namespace vt {
namespace {

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\u0085\u00a0x\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},
      {" caf\u00e9 ", "caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

// Printable characters outside ASCII stay as they are, unprintable ones are written by code point,
// and a byte that is no valid UTF-8 is written as \x and two digits. The row with a zero byte
// gives its length, or the string would end there.
TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\u00e9 \u2192 \U0001F600", "\"caf\u00e9 \u2192 \U0001F600\""},
      {"\u00a0\u200b\u2028", "\"\\u00a0\\u200b\\u2028\""},
      {"\xff", "\"\\xff\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.out);
}

// Line breaks are skipped, but padding and the standard alphabet's + are refused. QR decodes to A
// because its 12 bits are 01000001 and a leftover 0001, which is ignored.
TEST(Text, Base64url) {
  EXPECT_EQ(text::base64urlDecode("eyJhIjoxfQ").value_or("?"), "{\"a\":1}");
  EXPECT_EQ(text::base64urlDecode("eyJhIjo\r\nxfQ").value_or("?"), "{\"a\":1}");
  EXPECT_FALSE(text::base64urlDecode("eyJhIjoxfQ=="));
  EXPECT_FALSE(text::base64urlDecode("eyJhI+oxfQ"));
  EXPECT_FALSE(text::base64urlDecode("abcde"));  // a remainder of one character
  EXPECT_EQ(text::base64urlDecode("QR").value_or("?"), "A");  // leftover bits need not be zero
  EXPECT_EQ(text::base64urlDecode(text::base64urlEncode("\xff\xfe\x00xyz")).value_or("?"), "\xff\xfe\x00xyz");
}

// A newline survives, while carriage return, tab and backspace are escaped. U+009B is shown by
// code point, but a lone \xc2 as a byte. That literal is split before 31m because a hex escape
// would otherwise take in the digits 3 and 1.
TEST(Text, EscapeControlsForATerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain café ✓ text", "plain café ✓ text"},
      {"two\nlines", "two\nlines"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
      {"over\rwrite\ttab\b", "over\\rwrite\\ttab\\b"},
      {"del\x7f c1\xc2\x9b" "31m nel\xc2\x85", "del\\x7f c1\\u009b31m nel\\u0085"},
      {"bad \xff\xc2 bytes", "bad \\xff\\xc2 bytes"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escapeControls(c.in), c.out) << c.in;
}

// One size formatter for every message and status line: the unit that
// suits the amount (or the scale it is shown against), one decimal.
TEST(Text, ByteSizes) {
  // The scale picks the unit and the bytes are then shown in it: 50586 MiB over 1024 is 49.4 GiB,
  // and 512 bytes against 3 MiB is 0.0 MiB. GiB is the largest unit, hence 5120.0 GiB for 5 TiB.
  const struct {
    uint64_t bytes, scale;
    const char* shown;
  } cases[] = {
      {1, 1, "1 byte"},
      {1023, 1023, "1023 bytes"},
      {1024, 1024, "1.0 KiB"},
      {uint64_t{48} << 20, uint64_t{48} << 20, "48.0 MiB"},
      {uint64_t{50586} << 20, uint64_t{50586} << 20, "49.4 GiB"},
      {uint64_t{5} << 40, uint64_t{5} << 40, "5120.0 GiB"},
      {512, uint64_t{3} << 20, "0.0 MiB"},  // against a larger total
  };
  for (const auto& c : cases) EXPECT_EQ(text::byteSize(c.bytes, c.scale), c.shown) << c.bytes;
  // The last argument set to false leaves the unit out; 3 << 19 bytes are 1.5 MiB.
  EXPECT_EQ(text::byteSize(uint64_t{3} << 19, uint64_t{3} << 20, false), "1.5");
}

}  // namespace
}  // namespace vt
