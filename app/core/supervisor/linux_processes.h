#pragma once
// The Linux side of the process ports: PosixLauncher starts the server with
// posix_spawn and follows it through a pidfd; ProcInspector reads /proc and pins
// processes with pidfds.
//
// PosixLauncher spawns the program directly (no shell, no double fork: the
// server checks once a second that its parent is the app and stops when not),
// with exactly the given environment, the given working folder, the null device
// as stdin, the given descriptor as stdout and stderr, and no other descriptor
// open. One waiter thread per child reaps that child alone (waitid on its pidfd;
// never a wait for any child, since the login-shell capture has children too)
// and then reports its end. Signals go through the pidfd.
#include "core/supervisor/launcher.h"
#include "core/supervisor/process_inspector.h"

namespace qm::desktop {

class PosixLauncher final : public Launcher {
 public:
  Result launch(const LaunchRequest& request, std::function<void(Termination)> onEnd) override;
};

class ProcInspector final : public ProcessInspector {
 public:
  std::optional<std::string> executableName(pid_t pid) const override;
  std::optional<pid_t> parentPid(pid_t pid) const override;
  std::optional<std::string> environmentValue(pid_t pid, std::string_view name) const override;
  std::unique_ptr<PinnedProcess> pin(pid_t pid) const override;
};

// The parent id in the text of /proc/<pid>/stat (read after the last ")", as
// the command name may hold anything).
std::optional<pid_t> parentPidFromStat(std::string_view stat);

}  // namespace qm::desktop
