// The incremental reader that finds where a reply's first JSON value ends.
// The first byte picks how the rest is cut into pieces; whatever the cut,
// the bytes kept and the verdict must be the same as for one piece, the kept
// bytes must be the value's own, and a document that is one container or
// string must be found complete and kept exactly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json.h"
#include "platform/text.h"

namespace {

std::string_view trimmedJSONSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] % 16 + 1;
  const std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);

  vt::json::FirstValue whole;
  std::string wholeKept;
  const size_t used = whole.feed(doc, wholeKept);
  if (used > doc.size() || (!whole.complete() && used != doc.size())) std::abort();

  vt::json::FirstValue pieces;
  std::string piecesKept;
  for (size_t at = 0; at < doc.size() && !pieces.complete(); at += step) pieces.feed(doc.substr(at, step), piecesKept);
  if (piecesKept != wholeKept || pieces.complete() != whole.complete()) std::abort();

  // Only the value's bytes are kept: a contiguous run of the document.
  if (!wholeKept.empty() && doc.find(wholeKept) == std::string_view::npos) std::abort();

  // The parser takes a NUL byte for the end of its input.
  const std::string_view body = trimmedJSONSpace(doc.substr(0, doc.find('\0')));
  if (!body.empty() && (body[0] == '{' || body[0] == '[' || body[0] == '"') &&
      vt::json::parse(body, vt::json::Extent::wholeText)) {
    if (!whole.complete() || wholeKept != body) std::abort();
  }
  (void)vt::json::parse(wholeKept, vt::json::Extent::wholeText);
  return 0;
}
