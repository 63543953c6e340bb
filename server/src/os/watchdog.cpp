#include "os/watchdog.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qm::os {

namespace {
constexpr std::chrono::milliseconds kStep{25};
}

struct Watchdog::Shared {
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> passes{0};
  mutable std::mutex mu;  // guards state; also the parking lock
  std::condition_variable wake;
  KillState state = KillState::NotKilled;
};

namespace {

void watchdog_thread(pid_t pgid, std::chrono::milliseconds limit, std::optional<CancelFlag> cancel,
                     std::function<void()> on_kill, std::shared_ptr<Watchdog::Shared> shared) {
  // A limit beyond a century means none; capping it keeps the clock arithmetic
  // below from overflowing.
  limit = std::min<std::chrono::milliseconds>(limit, std::chrono::hours(24 * 365 * 100));
  const auto start = std::chrono::steady_clock::now();
  KillState reason = KillState::NotKilled;
  {
    std::unique_lock lock(shared->mu);
    for (;;) {
      if (shared->done.load(std::memory_order_acquire)) return;
      if (cancel && cancel->is_set()) {
        reason = KillState::Cancelled;
        break;
      }
      const auto elapsed = std::max(std::chrono::steady_clock::now() - start,
                                    std::chrono::steady_clock::duration::zero());
      if (elapsed >= limit) {
        reason = KillState::TimeLimit;
        break;
      }
      const auto remaining = limit - elapsed;
      shared->passes.fetch_add(1, std::memory_order_relaxed);
      shared->wake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(remaining, kStep));
    }
    // The runner sets `done` only after the child was waited for; from then on
    // the group id may belong to someone else.
    if (shared->done.load(std::memory_order_acquire)) return;
    shared->state = reason;
  }
  // A group id of 0 or 1 would make kill() hit the server's own group or every
  // process; no child of ours has one.
  if (pgid > 1) ::kill(-pgid, SIGKILL);
  if (on_kill) on_kill();
}

}  // namespace

Watchdog::Watchdog(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

Watchdog::Watchdog(Watchdog&&) noexcept = default;

Watchdog& Watchdog::operator=(Watchdog&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) stop_watchdog(*this);
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Watchdog::~Watchdog() {
  if (thread_.joinable()) stop_watchdog(*this);
}

Watchdog spawn_watchdog(pid_t pgid, std::chrono::milliseconds limit,
                        std::optional<CancelFlag> cancel, std::function<void()> on_kill) {
  auto shared = std::make_shared<Watchdog::Shared>();
  std::thread thread(watchdog_thread, pgid, limit, std::move(cancel), std::move(on_kill), shared);
  return Watchdog(std::move(shared), std::move(thread));
}

std::uint64_t watchdog_passes(const Watchdog& watchdog) {
  return watchdog.shared_->passes.load(std::memory_order_relaxed);
}

KillState stop_watchdog(Watchdog& watchdog) {
  Watchdog::Shared& shared = *watchdog.shared_;
  {
    // Setting `done` under the parking lock means the thread either sees it
    // before it parks or is parked and gets the notification.
    std::lock_guard lock(shared.mu);
    shared.done.store(true, std::memory_order_release);
  }
  shared.wake.notify_all();
  if (watchdog.thread_.joinable()) watchdog.thread_.join();
  std::lock_guard lock(shared.mu);
  return shared.state;
}

}  // namespace qm::os
