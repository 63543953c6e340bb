#pragma once
// The process-wide thread count of the directory walker. Start-up
// sets it once from Config::walk_threads, before any walk; every walk reads it.
// Before start-up sets it, the value is 2.
#include <cstddef>

namespace qm::runtime {

// Stores max(count, 1).
void set_walk_thread_count(std::size_t count);
std::size_t walk_thread_count();

}  // namespace qm::runtime
