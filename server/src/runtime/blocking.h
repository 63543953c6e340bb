#pragma once
// run_blocking: the one way a coroutine hands blocking work (SQLite, git, files,
// compression) to the blocking pool and awaits its result on its own executor.
//
// What differs between callers is chosen by BlockingOptions; the defaults give
// the plain hand-off: no flag, not counted, the job's exception rethrown as it
// is, and a cancelled await that still waits for the job.
//
// Cancellation of the awaiting operation (a deadline raced against the job, the
// HTTP frame cancelling a handler whose client has gone) never interrupts the
// job: a blocking call cannot be stopped from outside. What it does depends on
// the options. With `leave_when_cancelled` the await ends at once with
// operation_aborted and the job runs on alone, its result dropped; the job must
// then own everything it touches. Without it the await ends when the job does,
// so a job may refer to the coroutine's locals.
//
// Name the job before awaiting it:
//   auto job = [path = repo->path] { ... };
//   auto result = co_await run_blocking(std::move(job));
// GCC 12 destroys an aggregate temporary (a lambda with captures is one) that
// is created inside a co_await expression twice, which frees its captures twice.
// BlockingOptions holds nothing to free, so a braced one there is harmless.
#include <atomic>
#include <chrono>
#include <functional>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/cancel_flag.h"
#include "runtime/blocking_pool.h"
#include "runtime/job_flags.h"
#include "runtime/job_queue.h"
#include "runtime/runtime.h"

namespace qm::runtime {

struct BlockingOptions {
  // Run the job with a CancelFlag of its own in the thread's cancel slot
  // (with_cancel_flag), so the child runner stops its children and long jobs
  // stop between steps once the await is cancelled. The flag is set when the
  // awaiting operation is cancelled, and also after the job has delivered,
  // which is harmless. Without it the job finds the slot as the pool left it
  // (empty). Either way the slot and the bulk flag are put back after the job.
  bool own_cancel_flag = false;

  // Counted in this counter from hand-over until the job's body has ended
  // (also when the await was left earlier). Nothing is counted when null.
  std::atomic<std::uint64_t>* inflight = nullptr;

  // Turns an exception that escaped the job into the one the awaiting coroutine
  // sees; null rethrows it unchanged. Never applied to the operation_aborted of
  // a left await, which is not the job's.
  std::exception_ptr (*map_error)(std::exception_ptr) = nullptr;

  // See above: leave at once on cancellation (abandoning the job), or wait.
  bool leave_when_cancelled = false;
};

namespace detail {

template <class R>
using JobValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// One hand-over: completed exactly once, by the job's delivery or (when the
// await may leave) by the awaiting operation's cancellation, whichever is first.
template <class Handler, class Executor, class Out>
class BlockingOp : public std::enable_shared_from_this<BlockingOp<Handler, Executor, Out>> {
 public:
  BlockingOp(Handler h, Executor ex, std::optional<CancelFlag> flag)
      : handler_(std::move(h)), ex_(std::move(ex)), flag_(std::move(flag)) {}

  void watch_cancellation(bool leave) {
    if (!flag_ && !leave) return;  // nothing to do on cancellation
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (!slot.is_connected()) return;
    std::weak_ptr<BlockingOp> weak = this->shared_from_this();
    slot.assign([weak, leave](boost::asio::cancellation_type) {
      auto self = weak.lock();
      if (!self) return;
      // Nobody waits for the job's result any more: its children must stop too.
      if (self->flag_) self->flag_->set();
      if (leave) self->deliver(boost::asio::error::operation_aborted, nullptr, std::nullopt);
    });
  }

  void deliver(boost::system::error_code aborted, std::exception_ptr error,
               std::optional<Out> value) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return;
      h.emplace(std::move(*handler_));
      handler_.reset();
    }
    boost::asio::post(ex_, [self = this->shared_from_this(), h = std::move(*h), aborted, error,
                            value = std::move(value)]() mutable {
      {
        // The job may end before its start limit is even set: the lock keeps
        // the two apart.
        std::lock_guard lock(self->mu_);
        self->start_timer_.reset();
      }
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(aborted, error, std::move(value));
    });
  }

  // Called during initiation: when the job has not started after `wait`,
  // `withdraw()` is asked to take it back, and if it did the await ends with
  // timed_out. Nothing to do once the job has delivered.
  void limit_start(std::chrono::steady_clock::duration wait, std::function<bool()> withdraw,
                   std::atomic<std::uint64_t>* inflight) {
    std::lock_guard lock(mu_);
    if (!handler_) return;
    start_timer_.emplace(ex_, wait);
    start_timer_->async_wait([self = this->shared_from_this(), withdraw = std::move(withdraw),
                              inflight](boost::system::error_code ec) {
      if (ec || !withdraw()) return;
      if (inflight) inflight->fetch_sub(1);
      self->deliver(boost::asio::error::timed_out, nullptr, std::nullopt);
    });
  }

  // After the job's end: anything it left behind that still watches its flag
  // stops too.
  void set_flag() {
    if (flag_) flag_->set();
  }

 private:
  std::mutex mu_;
  std::optional<Handler> handler_;
  Executor ex_;
  std::optional<CancelFlag> flag_;
  std::optional<boost::asio::steady_timer> start_timer_;  // under mu_
};

// Completes with (aborted, the job's exception, its value). `start(op, run)`
// hands the run over (to a pool or a queue) during initiation; it may throw
// when nothing could take it.
template <class F, class Out, class Start>
auto hand_over(Start start, F job, BlockingOptions options) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, std::exception_ptr,
                                          std::optional<Out>)>(
      [start = std::move(start), options](auto handler, F handed_job) mutable {
        auto ex = boost::asio::get_associated_executor(handler);
        using Op = BlockingOp<decltype(handler), decltype(ex), Out>;
        std::optional<CancelFlag> flag;
        if (options.own_cancel_flag) flag.emplace();
        auto op = std::make_shared<Op>(std::move(handler), ex, flag);
        op->watch_cancellation(options.leave_when_cancelled);
        std::atomic<std::uint64_t>* inflight = options.inflight;
        if (inflight) inflight->fetch_add(1);
        // std::function needs a copyable job; the shared state keeps it single.
        auto shared_job = std::make_shared<F>(std::move(handed_job));
        auto run = [op, flag, inflight, shared_job]() mutable {
          std::exception_ptr error;
          std::optional<Out> value;
          try {
            with_cancel_flag(flag, [&] {
              if constexpr (std::is_same_v<Out, std::monostate>) {
                (*shared_job)();
                value.emplace();
              } else {
                value.emplace((*shared_job)());
              }
            });
          } catch (...) {
            error = std::current_exception();
          }
          // The job's captures go with its body, before anyone hears of the end.
          shared_job.reset();
          if (inflight) inflight->fetch_sub(1);
          op->deliver({}, error, std::move(value));
          op->set_flag();
        };
        try {
          start(*op, std::function<void()>(std::move(run)), inflight);
        } catch (...) {
          // No thread could take the job: it never ran, and the waiter hears why.
          if (inflight) inflight->fetch_sub(1);
          op->deliver({}, std::current_exception(), std::nullopt);
        }
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace detail

// Runs `job` (a callable returning a value or void, throwing on failure) on
// `pool` and gives its result back to the awaiting coroutine, on that
// coroutine's executor.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(BlockingPool& pool, F job, BlockingOptions options = {}) {
  using Out = detail::JobValue<R>;
  auto start = [&pool](auto&, std::function<void()> run, auto*) { pool.post(std::move(run)); };
  // A left await has thrown operation_aborted here already.
  auto outcome = co_await detail::hand_over<F, Out>(std::move(start), std::move(job), options);
  std::exception_ptr error = std::get<0>(outcome);
  if (error) std::rethrow_exception(options.map_error ? options.map_error(error) : error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*std::get<1>(outcome));
}

// The same through `queue`: the job starts on `pool` once one of the queue's
// slots is free. A job that has not started after `wait` is withdrawn and
// never runs; the await then throws boost::system::system_error with
// boost::asio::error::timed_out.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_queued(std::shared_ptr<JobQueue> queue, BlockingPool& pool, F job,
                                     std::chrono::steady_clock::duration wait,
                                     BlockingOptions options = {}) {
  using Out = detail::JobValue<R>;
  auto start = [&pool, queue, wait](auto& op, std::function<void()> run,
                                     std::atomic<std::uint64_t>* inflight) {
    std::shared_ptr<JobQueue::Entry> entry = queue->submit(pool, std::move(run));
    if (!entry) return;  // started at once
    op.limit_start(wait, [queue, entry] { return queue->withdraw(entry); }, inflight);
  };
  auto outcome = co_await detail::hand_over<F, Out>(std::move(start), std::move(job), options);
  std::exception_ptr error = std::get<0>(outcome);
  if (error) std::rethrow_exception(options.map_error ? options.map_error(error) : error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*std::get<1>(outcome));
}

// The same on the current runtime's blocking pool.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F job, BlockingOptions options = {}) {
  return run_blocking<F, R>(Runtime::current()->blocking(), std::move(job), options);
}

}  // namespace qm::runtime
