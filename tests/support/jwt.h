#pragma once
#include <string>

#include "platform/text.h"

namespace vt::testing {

/// An unsigned JWT-shaped token with `payload` as its (raw JSON) payload.
inline std::string jwt(const std::string& payload) {
  return text::base64urlEncode(R"({"alg":"none"})") + "." + text::base64urlEncode(payload) + ".sig";
}

}  // namespace vt::testing
