#pragma once
// Background work that start-up launches once and never tracks again: the line
// that records which git the server found, the daily backup timer, and one
// refresh of every SSH source. None of the tasks is counted in
// BLOCKING_INFLIGHT, carries a CancelFlag or sits in the watcher registry; all
// end with the runtime. (The refresh's own steps are request-style blocking
// jobs and are counted while they run.) A failure is one WARN line and never
// stops the server.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <vector>

#include "state/app_state.h"
#include "runtime/blocking_pool.h"
#include "sqlite/pool.h"
#include "store/rows.h"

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

// The server's timer: the daily job of store::durability over the main pool.
boost::asio::awaitable<void> daily_backup_task(runtime::BlockingPool& pool,
                                               std::filesystem::path db_path,
                                               std::shared_ptr<sqlite::Pool> main_pool,
                                               BackupSchedule schedule = {});

// One refresh of a source; api::sources::refresh_source unless a test says otherwise.
using SourceRefresh =
    std::function<boost::asio::awaitable<store::Source>(std::shared_ptr<state::AppState>, store::Source)>;

// Refreshes `sources` (the SSH sources, in id order) one after another, then
// ends. Host trouble is stored on each source by the refresh itself; an error
// of one refresh (storage, a source deleted meanwhile) is WARN "startup SSH
// source refresh failed" (field `error`) and the next source follows.
// Start-up spawns it and does not wait: a host that never answers delays only
// the sources after it, never serving.
boost::asio::awaitable<void> startup_ssh_refresh_task(std::shared_ptr<state::AppState> state,
                                                      std::vector<store::Source> sources,
                                                      SourceRefresh refresh = {});

}  // namespace qm::main
