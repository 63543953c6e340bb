#pragma once
// The one asynchronous runtime of the process: an Asio io_context run by one
// worker per logical processor, plus the blocking pool. Coroutines await blocking
// work through run_blocking (runtime/blocking.h). An exception that escapes a
// handler on a worker thread is logged and the worker goes on running.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <thread>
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
