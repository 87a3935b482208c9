// The --tag parser: a sequence of occurrences, one per line.
#include <cstdint>
#include <cstdlib>

#include "platform/json.h"
#include "deployer/tags.h"
#include "fake_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::tagList tags;
  size_t accepted = 0;
  // split makes at most 64 parts, so the last may still hold newlines.
  for (const auto& occurrence : vt::fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), '\n'))
    if (tags.set(occurrence)) ++accepted;
  // A refused occurrence must leave the list as it was, and an accepted one must add exactly one
  // tag.
  if (tags.tags().size() != accepted) std::abort();
  for (const auto& t : tags.tags())
    if (t.name.empty()) std::abort();
  (void)tags.str();
  (void)vt::json::encode(tags.toJSON());
  return 0;
}
