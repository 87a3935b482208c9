#pragma once
// Bytes made once and shared, unchanged, by whatever holds them: inflated
// content kept for later requests and the replies that send it.
#include <cstddef>
#include <memory>
#include <string_view>

namespace vt::dev {

struct SharedBytes {
  /// `size` bytes, left as they are allocated: whoever makes them writes
  /// every one (no pass to zero them first).
  explicit SharedBytes(size_t n) : data(std::make_unique_for_overwrite<char[]>(n)), size(n) {}
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

}  // namespace vt::dev
