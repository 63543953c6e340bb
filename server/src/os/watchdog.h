#pragma once
// The watchdog: a side thread that kills a child's whole process group with
// SIGKILL when its time limit passes or its request's CancelFlag is set. It
// looks at least every 25 ms, so an abandoned request stops its child within
// about 25 ms. It kills at most once.
//
// Started and stopped by ChildRun (child_run.h), which keeps the rule that a
// watchdog is stopped before its child is reaped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/cancel_flag.h"

namespace qm::os {

// What a watchdog did.
enum class KillState { NotKilled, TimeLimit, Cancelled };

// The handle of one watchdog, owned by the runner that started it. Destroying a
// handle that was not stopped stops it (without killing).
class Watchdog {
 public:
  struct Shared;
  Watchdog(std::shared_ptr<Shared> shared, std::thread thread);
  Watchdog(Watchdog&&) noexcept;
  Watchdog& operator=(Watchdog&&) noexcept;
  ~Watchdog();

 private:
  friend KillState stop_watchdog(Watchdog&);
  friend std::uint64_t watchdog_passes(const Watchdog&);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Starts the watchdog thread for the process group `pgid` (the child's pid: every
// child leads its own group). `cancel` is tested before the limit in each pass,
// so a request abandoned just as the limit passes counts as cancelled. `on_kill`
// runs on the watchdog thread right after the kill. Throws std::system_error
// when the thread cannot be created.
Watchdog spawn_watchdog(pid_t pgid, std::chrono::milliseconds limit,
                        std::optional<CancelFlag> cancel, std::function<void()> on_kill = {});

// How many times the watchdog has looked and found nothing to do yet, so a
// test can wait until it has looked instead of waiting a while.
std::uint64_t watchdog_passes(const Watchdog& watchdog);

// Tells the watchdog that the child has been waited for, wakes it, waits for its
// thread to end and gives the final kill state.
KillState stop_watchdog(Watchdog& watchdog);

}  // namespace qm::os
