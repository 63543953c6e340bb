#pragma once
// Test seams of the tag scan: a hook each worker calls with the path of every
// file it takes, before reading it, so a test can make one worker fail and see
// that the others' hits stay; and the wall clock the scan judges file stamps by, so a
// test can remember files it has just written. Process-wide; nullptr (the
// default) calls nothing, or reads the system clock.
#include <cstdint>
#include <string_view>

namespace qm::index::tags::seams {

using WorkerHook = void (*)(std::string_view path);
void set_worker_hook(WorkerHook hook);

// Nanoseconds since the Unix epoch.
using WallClock = std::int64_t (*)();
void set_wall_clock(WallClock clock);

}  // namespace qm::index::tags::seams
