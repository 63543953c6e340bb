/*
 * Lets one waiter through per notify, or keeps the signal in pending_ when nobody can take it.
 * wait checks the flag and joins the list under one hold of mu_, so a notify cannot fall between
 * the two.
 */
#include "runtime/wake_up.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::runtime {

void WakeUp::notify() {
  std::lock_guard lock(mu_);
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    // A waiter that already timed out or was cancelled cannot take the signal.
    if (w->wake()) return;
  }
  // A flag, not a count: three notifies with nobody waiting let just one later wait through.
  pending_ = true;
}

bool WakeUp::try_take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

boost::asio::awaitable<bool> WakeUp::wait(
    std::optional<std::chrono::steady_clock::duration> timeout) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await async_wait_for(
      ex,
      [this](const std::shared_ptr<Waiter>& w) {
        std::lock_guard lock(mu_);
        if (std::exchange(pending_, false)) return false;
        // Without this, repeated timed-out waits would pile up in the list until the next notify.
        waiters_.remove_if([](const std::shared_ptr<Waiter>& x) { return x->done(); });
        waiters_.push_back(w);
        return true;
      },
      timeout, boost::asio::use_awaitable);
}

std::size_t WakeUp::waiting() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& w : waiters_) n += !w->done();
  return n;
}

}  // namespace qm::runtime
