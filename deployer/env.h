#pragma once
// The environment as the program sees it: a lookup passed down from main,
// giving "" for a variable that is not set.
#include <functional>
#include <string>

namespace vt {

using Getenv = std::function<std::string(const std::string&)>;

}  // namespace vt
