#pragma once
#include <sys/types.h>

namespace qm::testing {

// True once `pid` has ended: gone, or a zombie waiting to be reaped by whoever
// inherited it.
bool process_ended(pid_t pid);

}  // namespace qm::testing
