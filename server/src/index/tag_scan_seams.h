#pragma once
// Test seam of the tag scan: a hook each worker calls first with the path of
// its share's first file, so a test can make one worker fail and see that the
// others' hits stay. Process-wide; nullptr (the default) calls nothing.
#include <string_view>

namespace qm::index::tags::seams {

using WorkerHook = void (*)(std::string_view first_path);
void set_worker_hook(WorkerHook hook);

}  // namespace qm::index::tags::seams
