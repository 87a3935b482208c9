/*
 * Builds error values and their texts; a wrapper has no code, status or exit of its own, so checks
 * must follow cause to find them.
 */
#include "platform/error.h"

namespace vt {

Error plainError(std::string msg) {
  Error e;
  e.msg = std::move(msg);
  return e;
}

Error wrapError(std::string prefix, Error cause) {
  Error e;
  // Copy the text first: the next line moves cause away.
  e.msg = std::move(prefix) + cause.msg;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string messageLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (!out.empty()) out += "\n         ";
    out += line;
  }
  return out;
}

}  // namespace vt
