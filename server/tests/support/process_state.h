#pragma once
#include <sys/types.h>

namespace qm::testing {

// True once `pid` has ended: gone, or a zombie waiting to be reaped by whoever
// inherited it.
bool process_ended(pid_t pid);

// True once process `pid` (0: this one) catches `signo` with a handler of its
// own, its bit in the SigCgt mask of its status: a test sends a signal only
// after that, or the default action would end the process. The server installs
// its SIGINT and SIGTERM handlers as it begins to serve, so this also tells that
// a server has finished starting.
bool signal_caught(int signo, pid_t pid = 0);

}  // namespace qm::testing
