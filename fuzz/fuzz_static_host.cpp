// The stand-in's static host on what any visitor can send: a Range header
// against a file of any size, and a served path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devservice/statichost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t fileSize;
  std::memcpy(&fileSize, data, 8);
  fileSize %= uint64_t{1} << 40;
  const std::string header(reinterpret_cast<const char*>(data + 8), size - 8);
  const auto r = vt::dev::rangeFor(header, fileSize);
  // A part is always within the file: never more bytes than it holds.
  if (r.kind == vt::dev::RangeChoice::Kind::part && (r.first > r.last || r.last >= fileSize)) std::abort();
  (void)vt::dev::badServePath(header);
  (void)vt::dev::contentTypeFor(header);
  return 0;
}
