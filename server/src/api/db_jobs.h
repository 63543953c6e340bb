#pragma once
// Database work of a request: one blocking job (api/blocking.h) that takes a
// slot of its database's job queue (`MainDb::jobs`, `IndexDb::jobs()`) for as
// long as its body runs. A database has as many slots as its pool has
// connections, so under load the jobs beyond the pool wait in the queue,
// holding no thread, rather than each on a blocking thread that sleeps on the
// pool; a job that cannot start within the pool's own wait for a connection
// answers busy and never runs.
//
// The jobs run on the runtime's database lane (Runtime::database_blocking).
// A job that ends starts the next waiting one on its own thread, so the slot
// never waits for an event loop thread to pass it on, and a lane thread stays
// awake a moment for the next job rather than sleep after each one.
//
// The slot goes with the job, not with the waiting handler: a handler whose
// client left stops waiting at once while its job runs on, and that job keeps
// its slot until its body ends.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "api/blocking.h"
#include "state/app_state.h"
#include "base/api_error.h"
#include "runtime/job_queue.h"
#include "runtime/runtime.h"
#include "sqlite/connection.h"

namespace qm::api {

// The pool's own limit on waiting for a connection.
inline constexpr std::chrono::seconds kDbQueueWait{30};

// Runs `job` once a slot of `queue` is free (ApiError busy after `wait`),
// with the options of run_blocking.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_db_blocking(std::shared_ptr<runtime::JobQueue> queue, F job,
                                          std::chrono::steady_clock::duration wait = kDbQueueWait) {
  runtime::BlockingPool& lane = runtime::Runtime::current()->database_blocking();
  try {
    co_return co_await runtime::run_queued<F, R>(std::move(queue), lane, std::move(job), wait,
                                                 request_job_options());
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::timed_out) throw ApiError::database_busy();
    throw;
  }
}

// Runs `work(conn)` on a pooled connection of the main database; an ApiError it
// throws comes back unchanged, a storage failure as busy (503) or internal (500).
template <class F, class R = std::invoke_result_t<F&, sqlite::Connection&>>
boost::asio::awaitable<R> on_main_db(const state::AppState& state, F work) {
  auto job = [db = state.db, work = std::move(work)]() mutable -> R {
    auto conn = db.conn();
    return work(*conn);
  };
  return run_db_blocking(state.db.jobs, std::move(job));
}

}  // namespace qm::api
