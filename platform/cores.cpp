/*
 * Counts the bits of the scheduler's affinity mask, with the C++ library's count as fallback.
 */
#include "platform/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vt {

// hardware_concurrency() may return 0 when unknown; the floor of 1 keeps callers from getting it.
unsigned usableCores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&mask)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vt
