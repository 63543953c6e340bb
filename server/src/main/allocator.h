#pragma once
// The allocator's set-up for a server that runs bursts of blocking jobs on up to
// hundreds of threads. Call first thing in main, before any thread exists.
namespace qm::main {

// Bounds what the allocator keeps after a load, so that the memory a burst
// used goes back to the system once the blocking pool's idle threads end (the
// pool trims then, runtime/blocking_pool.h):
// - at most one arena per processor (2 to 8): left alone, each of hundreds of
//   blocking threads may get an arena of its own, and what they freed stays
//   spread over all of them;
// - blocks of 4 MiB and more (large diff replies, file bodies) are mapped on
//   their own and returned when freed, and an arena gives back the free top of
//   its heap past 1 MiB. By default both limits rise with the largest block
//   freed so far, and the free top of each arena, which a trim does not reach,
//   could keep several such blocks per arena for good. Smaller limits made
//   blocks of a few MiB map and unmap per request, which cost more processor
//   time under load than they saved.
// A setting given in the environment (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_) is left as given.
void bound_allocator_memory();

}  // namespace qm::main
