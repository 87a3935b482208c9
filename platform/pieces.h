#pragma once
// Work on a large range of memory or of a file, spread over a few threads:
// taking fresh memory from the kernel and copying a file out of the page
// cache are each bound by one core's speed, so a second core halves them.
#include <cstddef>
#include <functional>

namespace vt {

/// Runs `work(from, to)` over [0, n) cut into pieces of at least 16 MiB
/// that start on 2 MiB boundaries, on at most 4 threads and no more than the
/// machine has; the calling thread takes the first piece and waits for the
/// others. A piece whose thread cannot be started is worked on the calling
/// thread.
void forPieces(size_t n, const std::function<void(size_t from, size_t to)>& work);

}  // namespace vt
