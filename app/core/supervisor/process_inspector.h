#pragma once
// ProcessInspector: what the supervisor may learn about a process it did not
// start (a server left behind by an earlier run of the app), and PinnedProcess,
// the handle through which it signals and awaits one. A port so the orphan
// rules can be driven by a fake; the real one is ProcInspector.
//
// A process is pinned before it is signalled: from then on signals reach that
// process or nothing, even if it ends and its id is given to another.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

class PinnedProcess {
 public:
  virtual ~PinnedProcess() = default;
  // False when the process has ended (or the signal could not be sent).
  virtual bool signal(int signo) = 0;
  // True once the process has ended.
  virtual bool exited() const = 0;
};

class ProcessInspector {
 public:
  virtual ~ProcessInspector() = default;
  // The file name of the process's executable, without a " (deleted)" mark
  // that a rebuilt binary carries.
  virtual std::optional<std::string> executableName(pid_t pid) const = 0;
  virtual std::optional<pid_t> parentPid(pid_t pid) const = 0;
  // A variable of the environment the process was started with.
  virtual std::optional<std::string> environmentValue(pid_t pid, std::string_view name) const = 0;
  // Nothing when no process has that id.
  virtual std::unique_ptr<PinnedProcess> pin(pid_t pid) const = 0;
};

}  // namespace qm::desktop
