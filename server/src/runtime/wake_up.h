#pragma once
// WakeUp: a notification that keeps one pending signal when nobody waits, so a
// notify that comes just before the wait is not lost; the next wait then ends
// at once. Used for a repository's retry and index kicks. notify() may be called
// from any thread, including blocking jobs; waiting is asynchronous.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/async_wait.h"

namespace qm::runtime {

class WakeUp {
 public:
  WakeUp() = default;
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  // Wakes one waiter, or stores the pending signal when none waits.
  void notify();
  // Takes the pending signal when there is one.
  bool try_take();
  // Waits for a notification, at most `timeout` when given. True when notified.
  boost::asio::awaitable<bool> wait(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);
  // How many waits are pending now, so a test can act once its waiter is in.
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  bool pending_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qm::runtime
