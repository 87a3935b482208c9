/*
 * Cuts a range into disjoint pieces, hands all but the first to helper threads, and returns once
 * they are done.
 */
#include "platform/pieces.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/cores.h"

namespace vt {
namespace {
constexpr size_t kMinPiece = size_t{16} << 20;
constexpr size_t kMaxThreads = 4;
// Pieces start on huge-page boundaries, so no huge page is shared by two.
constexpr size_t kAlign = size_t{2} << 20;
}  // namespace

void forPieces(size_t n, const std::function<void(size_t, size_t)>& work) {
  const size_t cores = usableCores();
  const size_t threads = std::clamp<size_t>(n / kMinPiece, 1, std::min(kMaxThreads, cores));
  // Rounding up leaves the last piece shorter: 50 MiB on four cores gives three threads and pieces
  // of 18, 18 and 14 MiB.
  const size_t piece = (n / threads + kAlign - 1) / kAlign * kAlign;
  std::vector<std::thread> helpers;
  std::vector<std::pair<size_t, size_t>> mine = {{0, std::min(n, piece)}};
  for (size_t i = 1; i < threads; ++i) {
    const size_t from = std::min(n, piece * i), to = i + 1 == threads ? n : std::min(n, piece * (i + 1));
    try {
      helpers.emplace_back(work, from, to);
    } catch (const std::system_error&) {
      mine.emplace_back(from, to);
    }
  }
  // `work` must not throw: an exception here would destroy unjoined threads, which ends the
  // process, as would one escaping a helper.
  for (const auto& [from, to] : mine) work(from, to);
  for (auto& t : helpers) t.join();
}

}  // namespace vt
