#pragma once
// ServerStop: ending a server child of ours. The caller sends SIGTERM; then
// the child gets up to 6 seconds, checked every 50 ms, and SIGKILL when it
// still runs. The wait runs on the executor's clock, or, while the app quits,
// on a thread of its own in real time, since the main loop may no longer
// turn. A server replaced because it got stuck gets the same 6 seconds from a
// timer. It keeps nothing of the child but what each wait holds.
//
// Main executor's thread, except the thread that endOnThread starts.
#include <chrono>
#include <functional>
#include <memory>

#include "core/runtime/executor.h"
#include "core/runtime/task.h"
#include "core/supervisor/launcher.h"

namespace qm::desktop {

class ServerStop {
 public:
  static constexpr std::chrono::seconds kWait{6};
  static constexpr std::chrono::milliseconds kStep{50};

  explicit ServerStop(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}

  // Waits until `child` has ended or kWait has passed, then kills it if it
  // still runs. Nothing cancels the wait but the task's own end.
  Task<void> awaitEnd(std::shared_ptr<ChildProcess> child) const;
  // SIGTERM now, then the same wait and kill on a thread of its own, then
  // `done` from that thread.
  static void endOnThread(std::shared_ptr<ChildProcess> child, std::function<void()> done);
  // SIGTERM now and SIGKILL kWait later if it still runs, from a timer that
  // holds this child, not whatever runs in its place by then.
  void endGently(const std::shared_ptr<ChildProcess>& child) const;

 private:
  std::shared_ptr<Executor> executor_;
};

}  // namespace qm::desktop
