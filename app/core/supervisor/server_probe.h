#pragma once
// ServerProbe: what answers on the server port, and whether a server found
// there is one of ours that an earlier run of the app left behind. The start
// sequence and the health monitor ask through it. It keeps nothing of the run,
// so it can be driven on its own against a fake prober and process inspector.
//
// An orphan is a quillmere-server (or one of its former names) whose parent is
// init, or whose own record of the app that started it (VELDMARK_PARENT_PID)
// names another process than its parent: session managers and containers
// adopt orphans in place of init.
//
// Main executor's thread: the awaits resume there.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/runtime/executor.h"
#include "core/runtime/task.h"
#include "core/supervisor/process_inspector.h"
#include "core/supervisor/prober.h"
#include "core/supervisor/server_phase.h"

namespace qm::desktop {

class ServerProbe {
 public:
  // What answers on the port.
  struct Found {
    enum class Kind { veldmark, free, other };
    Kind kind = Kind::other;
    std::optional<ServerHealth> health;  // veldmark only
  };

  // `ownPid` is the app's: never taken for an orphan.
  ServerProbe(std::shared_ptr<Executor> executor, std::shared_ptr<Prober> prober,
              std::shared_ptr<ProcessInspector> inspector, pid_t ownPid);

  // GET /api/health on `port`, bounded by `timeout` and the health body limit.
  CallbackAwaiter<HttpOutcome> health(std::int64_t port, std::chrono::nanoseconds timeout) const;
  // Asks every 200 ms (each within 500 ms) until nothing holds `port`: true
  // then; false once `limit` has passed or when the awaiting task is cancelled.
  Task<bool> waitForPortToFree(std::int64_t port, std::chrono::nanoseconds limit) const;
  // The server that sent `health` is an orphan of ours: it runs natively, names
  // a process id the app may signal, and that process is an orphaned server.
  bool isOrphan(const ServerHealth& health) const;
  bool isOrphanedServer(pid_t pid) const;
  // Holds the process by a pidfd, so later signals reach it or nothing.
  std::unique_ptr<PinnedProcess> pin(pid_t pid) const { return inspector_->pin(pid); }

  static Found classify(const HttpOutcome& outcome);
  static bool isServerName(std::string_view executableName);

 private:
  std::shared_ptr<Executor> executor_;
  std::shared_ptr<Prober> prober_;
  std::shared_ptr<ProcessInspector> inspector_;
  pid_t ownPid_;
};

}  // namespace qm::desktop
