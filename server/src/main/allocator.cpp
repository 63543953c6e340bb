/*
 * Sets three glibc malloc limits through mallopt, each only where its environment variable is
 * absent; under another C library it does nothing.
 */
#include "main/allocator.h"

#include <algorithm>
#include <cstdlib>  // defines __GLIBC__ on glibc
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qm::main {

void bound_allocator_memory() {
#if defined(__GLIBC__)
  auto set = [](const char* variable, int option, int value) {
    if (std::getenv(variable) == nullptr) mallopt(option, value);
  };
  // hardware_concurrency() may give 0 when the count is unknown: that ends as 2 arenas, 64
  // processors as 8.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  set("MALLOC_ARENA_MAX", M_ARENA_MAX, static_cast<int>(std::clamp(cores, 2u, 8u)));
  constexpr int kMiB = 1 << 20;
  set("MALLOC_MMAP_THRESHOLD_", M_MMAP_THRESHOLD, 4 * kMiB);
  set("MALLOC_TRIM_THRESHOLD_", M_TRIM_THRESHOLD, kMiB);
#endif
}

}  // namespace qm::main
