#pragma once
// The one asynchronous runtime of the process: an Asio io_context run by one
// worker per logical processor, plus the blocking pool and its database lane. Coroutines await blocking
// work through run_blocking (runtime/blocking.h) and start background tasks
// through spawn_task (runtime/task_handle.h). An exception that escapes a
// handler on a worker thread is logged and the worker goes on running.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"

namespace qm::runtime {

// Logs an exception that ended a background task or a handler, at ERROR
// (target "veld_mark"): "task <name> failed: <message>: <cause>...".
void log_task_failure(const std::string& name, std::exception_ptr failure);

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 0);  // 0: one per logical processor
  ~Runtime();  // stops the workers, then waits for blocking jobs still running
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  BlockingPool& blocking() { return pool_; }
  // The blocking threads of database jobs (api/db_jobs.h): their number is
  // bounded by the databases' job queues, not here, and a thread that ends a
  // job spins a moment for the next one, so under load a short read costs no
  // sleep and wake-up of a thread.
  BlockingPool& database_blocking() { return database_pool_; }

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
  BlockingPool database_pool_;
};

}  // namespace qm::runtime
