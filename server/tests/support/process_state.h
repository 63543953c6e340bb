#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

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

// This process's sanitizer settings ("ASAN_OPTIONS=..." and the like, those
// set), for a child given a clean environment: its reports then go where the
// run's own go. Empty outside a sanitizer run.
std::vector<std::string> sanitizer_environment();

}  // namespace qm::testing
