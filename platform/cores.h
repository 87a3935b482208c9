#pragma once
// How many cores this process may run on.
namespace vt {

/// The cores in this process's CPU affinity mask (the share a container,
/// a cgroup's cpuset or taskset gives it), not all the machine has; the
/// machine's online cores when the mask cannot be read; at least one.
unsigned usableCores();

}  // namespace vt
