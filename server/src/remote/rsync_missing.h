#pragma once
// Whether rsync failed because the host has no rsync, in which case the copy is
// made with a tar stream instead. Shells word this differently.
#include <string_view>

namespace qm::remote {

// True when rsync's error output (invalid UTF-8 replaced, ASCII case ignored)
// holds "rsync: command not found" (bash) or "rsync: not found" (dash, busybox).
bool rsync_missing(std::string_view stderr_bytes);

}  // namespace qm::remote
