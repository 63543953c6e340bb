/*
 * Holds the count in one atomic, read and written relaxed because no other data is published
 * through it.
 */
#include "runtime/walk_threads.h"

#include <atomic>

namespace qm::runtime {
namespace {
std::atomic<std::size_t> g_walk_threads{2};
}

void set_walk_thread_count(std::size_t count) {
  g_walk_threads.store(count == 0 ? 1 : count, std::memory_order_relaxed);
}

std::size_t walk_thread_count() { return g_walk_threads.load(std::memory_order_relaxed); }

}  // namespace qm::runtime
