#pragma once
// Executor: where the app's main-thread work runs. Jobs may be posted from any
// thread and always run later on the executor's own thread, never inside the
// call that posted them, so a caller never re-enters itself. Timers run in the
// order of their deadlines, equal deadlines in the order they were posted.
//
// Two kinds exist: GlibExecutor (app_gtk) on the default GLib main context, and
// ManualExecutor below, whose clock moves only when a test advances it. Both are
// created as shared pointers: work finishing on another thread holds a weak one
// and drops its result when the executor is gone.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/runtime/job.h"

namespace qm::desktop {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Cancels a timer that has not run yet; any thread.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Executor : public std::enable_shared_from_this<Executor> {
 public:
  virtual ~Executor() = default;
  virtual void post(Job job) = 0;
  virtual TimerHandle postAfter(std::chrono::nanoseconds delay, Job job) = 0;
  virtual SteadyTime now() const = 0;
  // The time of day for what the app writes down (log records); the system's
  // unless a test pins it.
  virtual WallTime wallNow() const { return std::chrono::system_clock::now(); }
};

// The queues both executors keep: posted jobs first in, first out, and timers by
// (deadline, post order). Thread-safe.
class ExecutorQueues {
 public:
  void push(Job job);
  TimerHandle pushTimer(SteadyTime deadline, Job job);
  // The jobs posted so far, in order; later posts wait for the next call.
  std::vector<Job> takePosted();
  // The first timer due at `now` that was not cancelled.
  std::optional<Job> takeDueTimer(SteadyTime now);
  bool hasPosted() const;
  std::optional<SteadyTime> nextDeadline() const;
  void clear();

 private:
  struct Timer {
    Job job;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  void dropCancelledFront();  // with mu_ held
  mutable std::mutex mu_;
  std::vector<Job> posted_;
  std::map<std::pair<SteadyTime, std::uint64_t>, Timer> timers_;
  std::uint64_t sequence_ = 0;
};

// A virtual clock for tests: nothing runs until the test calls runReady() or
// advance(), on the test's thread. Posting is safe from any thread.
class ManualExecutor final : public Executor {
 public:
  static std::shared_ptr<ManualExecutor> create();

  void post(Job job) override;
  TimerHandle postAfter(std::chrono::nanoseconds delay, Job job) override;
  SteadyTime now() const override;
  // The system's time of day until pinWallClock(); then the pinned time moved
  // on by the virtual clock.
  WallTime wallNow() const override;
  // Pins the time of day at `time` as of the current virtual time.
  void pinWallClock(WallTime time);

  // Runs posted jobs and due timers, and whatever they post, until nothing is
  // ready. Returns how many ran.
  std::size_t runReady();
  // Moves the clock forward by `step`. Each timer that falls due on the way runs
  // with the clock standing at its own deadline; then what is ready runs.
  void advance(std::chrono::nanoseconds step);

 private:
  ManualExecutor() = default;
  std::atomic<SteadyTime::rep> now_{0};
  std::atomic<bool> wallPinned_{false};
  // The time of day at virtual time zero, while pinned.
  std::atomic<WallTime::rep> wallAtZero_{0};
  ExecutorQueues queues_;
};

}  // namespace qm::desktop
