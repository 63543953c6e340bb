#pragma once
// Runs coroutines on a real io_context for the tests of asynchronous code.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm::testing {

// Runs `task` on `io` and gives its result (rethrowing its exception). A task
// still running after `limit` throws here; the future's shared state keeps the
// result slot alive for a task that finishes later.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task,
         std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

class AsyncRunner {
 public:
  explicit AsyncRunner(int threads = 4) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AsyncRunner() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

  // Starts `task` and gives a future of its result (or its exception).
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }
  // The same on a strand of its own, as every task runs (runtime::spawn_task).
  template <class T>
  std::future<T> start_on_strand(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task),
                                 boost::asio::use_future);
  }
  template <class T>
  T run_on_strand(boost::asio::awaitable<T> task) {
    return start_on_strand(std::move(task)).get();
  }

  // Waits until the handlers queued before the call have run. On a runner of
  // one thread, a coroutine started earlier has then run up to its first wait.
  void catch_up() {
    std::promise<void> done;
    boost::asio::post(io_, [&done] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace qm::testing
