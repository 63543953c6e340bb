#pragma once
// Database work of a request: one blocking job (api/blocking.h) that holds a
// permit of its database's job queue (`MainDb::jobs`, `IndexDb::jobs()`) for
// as long as its body runs. A database has as many permits as its pool has
// connections, so under load the jobs beyond the pool wait here, suspended,
// rather than each holding a blocking thread that sleeps on the pool; a job
// that cannot start within the pool's own wait for a connection answers busy.
//
// The permit goes with the job, not with the waiting handler: a handler whose
// client left stops waiting at once while its job runs on, and that job keeps
// its permit until its body ends.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "api/blocking.h"
#include "app/app_state.h"
#include "base/api_error.h"
#include "runtime/permit_lock.h"
#include "sqlite/connection.h"

namespace qm::api {

// The pool's own limit on waiting for a connection.
inline constexpr std::chrono::seconds kDbQueueWait{30};

namespace detail {
// Gives the permit back before the lock it belongs to can go.
struct DbPermit {
  std::shared_ptr<runtime::PermitLock> queue;
  runtime::PermitLock::Guard guard;
};
}  // namespace detail

// Runs `job` once a permit of `queue` is free (ApiError busy after `wait`),
// through run_blocking.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_db_blocking(std::shared_ptr<runtime::PermitLock> queue, F job,
                                          std::chrono::steady_clock::duration wait = kDbQueueWait) {
  std::optional<runtime::PermitLock::Guard> guard = co_await queue->lock_for(wait);
  if (!guard) throw ApiError::database_busy();
  auto permit = std::make_shared<detail::DbPermit>(
      detail::DbPermit{std::move(queue), std::move(*guard)});
  auto holding = [permit = std::move(permit), job = std::move(job)]() mutable -> R {
    return job();
  };
  co_return co_await run_blocking(std::move(holding));
}

// Runs `work(conn)` on a pooled connection of the main database; an ApiError it
// throws comes back unchanged, a storage failure as busy (503) or internal (500).
template <class F, class R = std::invoke_result_t<F&, db::Connection&>>
boost::asio::awaitable<R> on_main_db(const app::AppState& state, F work) {
  auto job = [db = state.db, work = std::move(work)]() mutable -> R {
    auto conn = db.conn();
    return work(*conn);
  };
  return run_db_blocking(state.db.jobs, std::move(job));
}

}  // namespace qm::api
