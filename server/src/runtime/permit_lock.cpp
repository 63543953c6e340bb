/*
 * Hands a fixed stock of permits to coroutines and blocked threads through one queue. A taker
 * lowers free_ or joins queue_ under a single hold of mu_, so no release can slip in between. A
 * release passes its permit to the first waiter able to take it.
 */
#include "runtime/permit_lock.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::runtime {

PermitLock::Guard& PermitLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    reset();
    // The permit held until now has gone back by this point; overwriting lock_ without that would
    // lose it for good.
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void PermitLock::Guard::reset() {
  if (auto* l = std::exchange(lock_, nullptr)) l->release();
}

void PermitLock::release() {
  std::lock_guard lock(mu_);
  while (!queue_.empty()) {
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    if (next.blocked) {
      // free_ stays as it is, since the permit changes hands directly. Blocked threads share cv_,
      // so all wake and each checks its own flag.
      next.blocked->granted = true;
      cv_.notify_all();
      return;
    }
    // The permit passes on only to a waiter that is still waiting; one that was
    // cancelled meanwhile is skipped.
    if (next.async->wake()) return;
  }
  // Reached only with the queue empty: after two cancelled waiters are skipped, free_ goes from 0
  // to 1.
  ++free_;
}

boost::asio::awaitable<PermitLock::Guard> PermitLock::lock() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await async_wait_for(
      ex, [this](const std::shared_ptr<Waiter>& w) { return enqueue_unless_free(w); },
      std::nullopt, boost::asio::use_awaitable);
  co_return Guard(this);
}

bool PermitLock::enqueue_unless_free(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  if (free_ > 0) {
    --free_;
    return false;
  }
  queue_.push_back({waiter, nullptr});
  return true;
}

PermitLock::Guard PermitLock::lock_blocking() {
  std::unique_lock lock(mu_);
  if (free_ > 0) {
    --free_;
    return Guard(this);
  }
  auto me = std::make_shared<BlockedWaiter>();
  queue_.push_back({nullptr, me});
  cv_.wait(lock, [&] { return me->granted; });
  return Guard(this);
}

std::optional<PermitLock::Guard> PermitLock::try_lock() {
  std::lock_guard lock(mu_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return Guard(this);
}

std::size_t PermitLock::waiting() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Queued& q : queue_)
    if (q.blocked || !q.async->done()) ++n;
  return n;
}

}  // namespace qm::runtime
