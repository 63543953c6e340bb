/*
 * Runs a backup job on the blocking pool at fixed points of a clock, refreshes sources one after
 * another, and logs the git version. Both loops keep a caught exception's text in locals and log
 * it after the handler, so that failure costs one tick or one source. The backup form taking a
 * path and a pool only builds a job and awaits the general form.
 */
#include "main/background_tasks.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "api/sources/sources_refresh.h"
#include "base/utf8.h"
#include "git/version.h"
#include "runtime/blocking.h"
#include "runtime/log.h"
#include "store/durability.h"

namespace qm::main {

void log_git_version() {
  const auto v = git::git_version();
  logging::info("veld_mark", "git " + std::to_string(v.major) + "." + std::to_string(v.minor));
}

namespace {

boost::asio::awaitable<void> steady_wait_until(std::chrono::steady_clock::time_point at) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(at);
  // A time point already past completes at once, which is how daily_backup_task makes up a late
  // tick.
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> daily_backup_task(runtime::BlockingPool& pool, BackupJob job,
                                               BackupSchedule schedule) {
  ScheduleClock clock = std::move(schedule.clock);
  if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock.wait_until) clock.wait_until = steady_wait_until;
  auto next = clock.now() + schedule.first_delay;
  // With the default schedule ticks fall at 60 s, 3660 s and 7260 s after the start. A job running
  // from 60 s to 4000 s delays the second tick to 4000 s, while the third stays at 7260 s.
  for (;;) {
    co_await clock.wait_until(next);
    // Fresh for each tick; still empty after a job that did not fail, it means no new copy, and
    // nothing is logged.
    std::optional<std::filesystem::path> made;
    std::string failure;
    bool failed = false;
    try {
      made = co_await runtime::run_blocking(pool, job);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "unknown failure";
    }
    if (failed) {
      logging::warn("veld_mark", "daily database backup failed", {{"error", failure}});
    } else if (made) {
      logging::info("veld_mark", "backed up the database to " + base::lossy_utf8(made->native()));
    }
    // Measured from the schedule, not from the job's end: a late tick runs at once.
    next += schedule.period;
  }
}

boost::asio::awaitable<void> daily_backup_task(runtime::BlockingPool& pool,
                                               std::filesystem::path db_path,
                                               std::shared_ptr<sqlite::Pool> main_pool,
                                               BackupSchedule schedule) {
  // The job holds its own share of the pool, so the pool lives as long as the timer does.
  BackupJob job = [db_path = std::move(db_path), main_pool = std::move(main_pool)] {
    return store::durability::backup_job(main_pool, db_path);
  };
  co_await daily_backup_task(pool, std::move(job), schedule);
}

boost::asio::awaitable<void> startup_ssh_refresh_task(std::shared_ptr<state::AppState> state,
                                                      std::vector<store::Source> sources,
                                                      SourceRefresh refresh) {
  if (!refresh) refresh = api::sources::refresh_source;
  for (store::Source& source : sources) {
    std::string failure;
    bool failed = false;
    try {
      // Each source is used once, so it is moved out; the refreshed source returned is dropped.
      co_await refresh(state, std::move(source));
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    }
    if (failed) {
      logging::warn("veld_mark", "startup SSH source refresh failed", {{"error", failure}});
    }
  }
}

}  // namespace qm::main
