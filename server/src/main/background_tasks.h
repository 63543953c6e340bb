#pragma once
// Background work that start-up launches once and never tracks again: the line
// that records which git the server found, and the daily backup timer. Neither
// is counted in BLOCKING_INFLIGHT, carries a CancelFlag or sits in the watcher
// registry; both end with the runtime. A failure is one WARN line and never
// stops the server.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/blocking_pool.h"
#include "sqlite/pool.h"

namespace qm::main {

// INFO "git {major}.{minor}" from the once-probed version ("git 0.0" when no
// git could be read). Blocking (it may run the probe); never throws. Start-up
// runs it as a blocking job of a task that nothing waits for.
void log_git_version();

// The clock a schedule is kept on. Left empty, it is the steady clock with a
// timer on the task's executor; tests move a clock of their own by hand, so no
// test waits for real time to pass.
struct ScheduleClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Completes once `now()` has reached the time point (at once when it has).
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::time_point)> wait_until;
};

struct BackupSchedule {
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(60);
  std::chrono::steady_clock::duration period = std::chrono::seconds(3600);
  ScheduleClock clock;
};

// One backup attempt: the new copy's path, nothing when today's copy existed.
using BackupJob = std::function<std::optional<std::filesystem::path>()>;

// Runs forever: waits `first_delay`, then runs `job` on `pool` once per
// `period` (the first at once), waiting for each before the next tick. A tick
// that comes late is made up at once. Logs INFO "backed up the database to
// {path}" for a new copy, WARN "daily database backup failed" (field `error`)
// for a failure.
boost::asio::awaitable<void> daily_backup_task(runtime::BlockingPool& pool, BackupJob job,
                                               BackupSchedule schedule = {});

// The server's timer: the daily job of db::durability over the main pool.
boost::asio::awaitable<void> daily_backup_task(runtime::BlockingPool& pool,
                                               std::filesystem::path db_path,
                                               std::shared_ptr<db::Pool> main_pool,
                                               BackupSchedule schedule = {});

}  // namespace qm::main
