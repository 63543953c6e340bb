#pragma once
// The one asynchronous runtime of the process: an Asio io_context run by one
// worker per logical processor, plus the blocking pool. Coroutines await blocking
// work through spawn_blocking, which hands the result (or the exception) back on
// the awaiting coroutine's executor. An exception that escapes a handler on a
// worker thread is logged and the worker goes on running.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/blocking_pool.h"

namespace qm::runtime {

// Logs an exception that ended a background task (see spawn_task).
void log_task_failure(const std::string& name, std::exception_ptr failure);

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 0);  // 0: one per logical processor
  ~Runtime();  // stops the workers, then waits for blocking jobs still running
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  BlockingPool& blocking() { return pool_; }

  // Starts the worker threads (idempotent).
  void start();
  // Stops the event loop; pending handlers are dropped.
  void stop();

  // The runtime built by main (tests may make their own); null when none exists.
  static Runtime* current();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  unsigned worker_count_;
  BlockingPool pool_;
};

// Runs `fn` on `pool` and resumes the awaiting coroutine, on its own executor,
// with fn's result; an exception thrown by `fn` is rethrown in the coroutine.
// The job runs to its end even when the coroutine is gone by then.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> spawn_blocking(BlockingPool& pool, F fn) {
  using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                     void(std::exception_ptr, std::optional<Out>)>(
      [&pool](auto handler, F f) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        pool.post([h, f = std::move(f)]() mutable {
          std::exception_ptr ep;
          std::optional<Out> out;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.emplace();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            ep = std::current_exception();
          }
          auto ex = boost::asio::get_associated_executor(*h);
          boost::asio::post(ex,
                            [h, ep, out = std::move(out)]() mutable { (*h)(ep, std::move(out)); });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
  // use_awaitable has already rethrown a job's exception here.
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The same on the current runtime's pool.
template <class F>
auto spawn_blocking(F fn) {
  return spawn_blocking(Runtime::current()->blocking(), std::move(fn));
}

// Starts a background task on `executor`. An exception escaping the task ends
// that task only: it is logged at ERROR (target "veld_mark") as
// "task <name> failed: <message>: <cause>..." and the runtime goes on.
template <class Executor>
void spawn_task(const Executor& executor, boost::asio::awaitable<void> task, std::string name) {
  boost::asio::co_spawn(executor, std::move(task), [name = std::move(name)](std::exception_ptr ep) {
    if (ep) log_task_failure(name, ep);
  });
}

}  // namespace qm::runtime
