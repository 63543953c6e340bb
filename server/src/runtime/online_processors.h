#pragma once
// The number of processors this process may run on now: the processors online,
// capped by the process's CPU affinity mask (a container or `taskset` may allow
// fewer). Sizes the worker threads of the directory walker and the tag scan,
// which gain nothing from more threads than can run at once.
#include <cstddef>
#include <optional>

namespace qm::runtime {

// Nothing when the system cannot tell; otherwise at least 1. Reads the system
// on every call (processors can go on- and offline).
std::optional<std::size_t> online_processors();

}  // namespace qm::runtime
