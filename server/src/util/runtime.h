#pragma once
// The one asynchronous runtime of the process: an Asio io_context run by one
// worker per logical processor, plus the blocking pool. Coroutines await blocking
// work through spawn_blocking, which hands the result (or the exception) back on
// the awaiting coroutine's executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/blocking_pool.h"

namespace qm::util {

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

namespace detail {
template <class T>
struct BlockingResult {
  using type = T;
};
template <>
struct BlockingResult<void> {
  using type = std::monostate;
};
}  // namespace detail

// Runs `fn` on `pool` and resumes the awaiting coroutine with its result.
// An exception thrown by `fn` is rethrown in the coroutine.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<typename detail::BlockingResult<R>::type> spawn_blocking(BlockingPool& pool,
                                                                                 F fn) {
  using Out = typename detail::BlockingResult<R>::type;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, Out)>(
      [&pool](auto handler, F f) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        pool.post([h, f = std::move(f)]() mutable {
          std::exception_ptr ep;
          Out out{};
          try {
            if constexpr (std::is_void_v<R>) {
              f();
            } else {
              out = f();
            }
          } catch (...) {
            ep = std::current_exception();
          }
          auto ex = boost::asio::get_associated_executor(*h);
          boost::asio::post(ex, [h, ep, out = std::move(out)]() mutable {
            (*h)(ep, std::move(out));
          });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

// The same on the current runtime's pool.
template <class F>
auto spawn_blocking(F fn) {
  return spawn_blocking(Runtime::current()->blocking(), std::move(fn));
}

}  // namespace qm::util
