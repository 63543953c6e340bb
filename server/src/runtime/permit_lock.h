#pragma once
// PermitLock: a lock with a fixed number of permits (one unless said otherwise)
// that both asynchronous tasks and blocking jobs can take. A task waits without
// blocking its thread; a blocking job blocks its own thread. Waiters are served
// first come, first served, and a permit passes straight from the releasing
// holder to the next waiter. Used as `scan_lock` (one index pass at a time in
// the server), `stat_lock` (one working-tree statistics computation at a time
// per repository), and with as many permits as a database pool has
// connections, to keep the jobs beyond them waiting in a queue rather than each
// on a thread of its own.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/async_wait.h"

namespace qm::runtime {

class PermitLock {
 public:
  // Holds the permit; releases it when destroyed. Must not outlive its lock.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { reset(); }
    void reset();

   private:
    friend class PermitLock;
    explicit Guard(PermitLock* lock) : lock_(lock) {}
    PermitLock* lock_;
  };

  explicit PermitLock(std::size_t permits = 1) : free_(permits) {}
  PermitLock(const PermitLock&) = delete;
  PermitLock& operator=(const PermitLock&) = delete;

  // Asynchronous: suspends the task until the permit is its own. Cancelling the
  // wait leaves the queue without taking the permit.
  boost::asio::awaitable<Guard> lock();
  // Blocking: for blocking jobs only, never on an event-loop thread.
  Guard lock_blocking();
  std::optional<Guard> try_lock();
  // How many are queued for the permit now, so a test can act once a waiter is in.
  std::size_t waiting();

 private:
  struct BlockedWaiter {
    bool granted = false;
  };
  struct Queued {
    std::shared_ptr<Waiter> async;           // an asynchronous waiter, or
    std::shared_ptr<BlockedWaiter> blocked;  // a blocked thread
  };
  void release();
  // Takes a free permit (false) or queues `waiter` (true).
  bool enqueue_unless_free(const std::shared_ptr<Waiter>& waiter);

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
  std::deque<Queued> queue_;
};

}  // namespace qm::runtime
