#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

// The first fields of /proc/<pid>/stat.
struct ProcessStat {
  char state = 0;  // 'R', 'S', 'Z' and so on
  pid_t parent = 0;
  pid_t group = 0;
};

// Nothing once `pid` is gone, including when it ends while it is read: that
// read fails with ESRCH, which a stream would turn into an exception.
std::optional<ProcessStat> process_stat(pid_t pid);

// Every process the machine shows now, in no particular order.
std::vector<pid_t> all_processes();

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
