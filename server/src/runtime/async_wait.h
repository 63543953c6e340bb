#pragma once
// The one asynchronous wait that the shared-state primitives (availability
// channel, wake-ups, permit locks, the event channel) are built on.
//
// A wait is handed to its owner as a `Waiter`; the owner keeps it in a list and
// calls wake() when the awaited thing happens. The wait completes exactly once,
// by whichever comes first: wake(), its deadline, or cancellation through the
// Asio cancellation slot of the awaiting operation (for example when the HTTP
// layer abandons a request, or a task is aborted). Completion always runs on the
// awaiting operation's executor, never inside wake(), so owners may call wake()
// while holding their own lock.
//
// Completion: error_code (operation_aborted when cancelled) and a flag that is
// true when woken and false when the deadline passed. With use_awaitable a
// cancelled wait throws, so the waiting coroutine unwinds.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm::runtime {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Completes the wait as woken; false when it had already completed.
  virtual bool wake() = 0;
  // True once the wait has completed in any way (owners drop such entries).
  virtual bool done() const = 0;
  // Where the wait completes; empty once it has completed.
  virtual boost::asio::any_io_executor executor() const = 0;
};

// Wakes every waiter of `waiters` from one job posted to the first one's
// executor, so that a caller with many waiters (a broadcast with every page
// listening) pays for one post, not one per waiter. The waits still complete
// on their own executors.
void wake_all_later(std::list<std::shared_ptr<Waiter>> waiters);

namespace detail {

template <class Handler, class Executor>
class WaitOp final : public Waiter, public std::enable_shared_from_this<WaitOp<Handler, Executor>> {
 public:
  WaitOp(Handler handler, Executor ex) : handler_(std::move(handler)), ex_(std::move(ex)) {}

  bool wake() override { return finish({}, true); }
  bool done() const override {
    std::lock_guard lock(mu_);
    return !handler_.has_value();
  }
  boost::asio::any_io_executor executor() const override {
    std::lock_guard lock(mu_);
    if (!ex_) return {};
    return *ex_;
  }

  void arm(std::optional<std::chrono::steady_clock::duration> timeout) {
    std::weak_ptr<WaitOp> weak = this->shared_from_this();
    if (timeout) {
      timer_.emplace(*ex_, *timeout);
      // The timer keeps the operation alive until it fires or finish() cancels it.
      timer_->async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->finish({}, false);
      });
    }
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      slot.assign([weak](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->finish(boost::asio::error::operation_aborted, false);
      });
    }
  }

  // Completes immediately (the awaited condition already held).
  void finish_now() { finish({}, true); }

 private:
  bool finish(boost::system::error_code ec, bool woken) {
    std::optional<Handler> h;
    std::optional<Executor> ex;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return false;
      h.emplace(std::move(*handler_));
      handler_.reset();
      // A completed wait keeps nothing of its loop: its owner may hold it in a
      // list past the loop's end, and a strand or timer must not outlive it.
      ex.swap(ex_);
    }
    boost::asio::post(*ex,
                      [self = this->shared_from_this(), h = std::move(*h), ec, woken]() mutable {
                        // Runs on the awaiting executor, the one place that touches the timer after
                        // arm(); destroying it cancels its wait.
                        self->timer_.reset();
                        auto slot = boost::asio::get_associated_cancellation_slot(h);
                        if (slot.is_connected()) slot.clear();
                        std::move(h)(ec, woken);
                      });
    return true;
  }

  mutable std::mutex mu_;
  std::optional<Handler> handler_;
  std::optional<Executor> ex_;  // until completion
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace detail

// Starts a wait. `enlist(waiter)` runs during initiation; it stores the waiter
// with its owner and returns true, or returns false when there is nothing to
// wait for, in which case the wait completes at once as woken. `timeout`
// bounds the wait (none: no deadline).
template <class Enlist, class CompletionToken>
auto async_wait_for(const boost::asio::any_io_executor& fallback, Enlist enlist,
                    std::optional<std::chrono::steady_clock::duration> timeout,
                    CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(
      [](auto handler, boost::asio::any_io_executor default_ex, Enlist enlist_waiter,
         std::optional<std::chrono::steady_clock::duration> wait_timeout) {
        auto ex = boost::asio::get_associated_executor(handler, default_ex);
        using Op = detail::WaitOp<decltype(handler), decltype(ex)>;
        auto op = std::make_shared<Op>(std::move(handler), ex);
        // Armed before it is enlisted, so a wake from another thread finds the
        // timer already started and only touches it on the executor.
        op->arm(wait_timeout);
        if (!enlist_waiter(std::static_pointer_cast<Waiter>(op))) op->finish_now();
      },
      token, fallback, std::move(enlist), timeout);
}

}  // namespace qm::runtime
