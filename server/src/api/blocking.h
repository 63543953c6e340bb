#pragma once
// run_blocking: the one way a handler runs SQLite, git or file-system work.
//
// The job runs on the runtime's blocking pool, counted in BLOCKING_INFLIGHT
// from hand-over until its body ends, with a CancelFlag of its own in the
// thread's cancel slot (runtime::with_cancel_flag), so every child process
// it starts through the runner is stopped once the request is abandoned. The
// slot's earlier content is back in place after the job.
//
// The handler stops waiting when its awaiting operation is cancelled (the HTTP
// frame cancels a handler whose client has gone; a deadline raced against the
// job does the same). The job's flag is then set at once and the job is not
// interrupted: it runs to its end, its result is dropped, and the runner refuses
// or kills its children from then on. The flag is also set once the job has
// delivered, which is harmless.
//
// Errors: an ApiError thrown by the job reaches the handler unchanged; a
// storage failure becomes the busy or internal error (db::to_api_error), a
// failed git run ApiError::Git; anything else is a job that ended without a
// result: ApiError::Internal "worker task failed: ...".
//
// Name the job before awaiting it:
//   auto job = [path = repo->path] { ... };
//   auto result = co_await run_blocking(std::move(job));
// GCC 12 destroys an aggregate temporary (a lambda with captures is one) that
// is created inside a co_await expression twice, which frees its captures twice.
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/api_error.h"
#include "base/cancel_flag.h"
#include "runtime/blocking_pool.h"
#include "runtime/job_flags.h"

namespace qm::api {

// Blocking jobs handed to the pool whose body has not finished yet.
extern std::atomic<std::uint64_t> BLOCKING_INFLIGHT;

// The ApiError for an exception that escaped a blocking job (see above).
ApiError job_error(std::exception_ptr error);

// The pool of the current runtime.
runtime::BlockingPool& default_blocking_pool();

namespace detail {

template <class R>
using JobValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// One hand-over: completed exactly once, by the job's delivery or by the
// awaiting operation's cancellation, whichever comes first.
template <class Handler, class Executor, class Out>
class BlockingOp : public std::enable_shared_from_this<BlockingOp<Handler, Executor, Out>> {
 public:
  BlockingOp(Handler h, Executor ex, CancelFlag flag)
      : handler_(std::move(h)), ex_(std::move(ex)), flag_(std::move(flag)) {}

  void watch_cancellation() {
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (!slot.is_connected()) return;
    std::weak_ptr<BlockingOp> weak = this->shared_from_this();
    slot.assign([weak](boost::asio::cancellation_type) {
      if (auto self = weak.lock()) {
        // The handler stops waiting: the job's children must stop too.
        self->flag_.set();
        self->deliver(std::make_exception_ptr(
                          boost::system::system_error(boost::asio::error::operation_aborted)),
                      std::nullopt);
      }
    });
  }

  void deliver(std::exception_ptr error, std::optional<Out> value) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return;
      h.emplace(std::move(*handler_));
      handler_.reset();
    }
    boost::asio::post(ex_, [h = std::move(*h), error, value = std::move(value)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(error, std::move(value));
    });
  }

 private:
  std::mutex mu_;
  std::optional<Handler> handler_;
  Executor ex_;
  CancelFlag flag_;
};

template <class F, class Out>
auto hand_over(runtime::BlockingPool& pool, F job) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, std::optional<Out>)>(
      [&pool](auto handler, F job) {
        auto ex = boost::asio::get_associated_executor(handler);
        using Op = BlockingOp<decltype(handler), decltype(ex), Out>;
        CancelFlag flag;
        auto op = std::make_shared<Op>(std::move(handler), ex, flag);
        op->watch_cancellation();
        // std::function needs a copyable job; the shared state keeps it single.
        auto shared_job = std::make_shared<F>(std::move(job));
        BLOCKING_INFLIGHT.fetch_add(1);
        struct Uncount {
          bool armed = true;
          ~Uncount() {
            if (armed) BLOCKING_INFLIGHT.fetch_sub(1);
          }
        } uncount;  // when the pool cannot take the job
        pool.post([op, flag, shared_job]() mutable {
          std::exception_ptr error;
          std::optional<Out> value;
          try {
            runtime::with_cancel_flag(flag, [&] {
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
          shared_job.reset();
          BLOCKING_INFLIGHT.fetch_sub(1);
          op->deliver(error, std::move(value));
          flag.set();
        });
        uncount.armed = false;
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace detail

// Runs `job` (a callable returning a value or void, throwing on failure) on
// `pool` and gives its result back to the awaiting coroutine.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(runtime::BlockingPool& pool, F job) {
  using Out = detail::JobValue<R>;
  std::optional<Out> value;
  std::exception_ptr error;
  try {
    value = co_await detail::hand_over<F, Out>(pool, std::move(job));
  } catch (const boost::system::system_error& e) {
    // Our own cancellation unwinds the handler as cancelled, not as a failure.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) throw job_error(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// The same on the current runtime's blocking pool.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(F job) {
  co_return co_await run_blocking<F, R>(default_blocking_pool(), std::move(job));
}

}  // namespace qm::api
