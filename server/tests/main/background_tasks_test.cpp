#include "main/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>
#include <regex>
#include <thread>

#include "config/config.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "store/durability.h"
#include "store/main_db.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qm::main {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DailyBackupTask, FirstRunAfterTheDelayThenEveryPeriodWithOneLinePerOutcome) {
  testing::LogCapture log;
  std::mutex mu;
  std::vector<Clock::time_point> runs;
  BackupJob job = [&]() -> std::optional<std::filesystem::path> {
    std::lock_guard lock(mu);
    runs.push_back(Clock::now());
    switch (runs.size()) {
      case 1:
        return std::filesystem::path("/backups/veld-mark-2026-01-02.db");
      case 2:
        return std::nullopt;  // today's copy existed: nothing to say
      case 3:
        throw std::runtime_error("disk full");
      default:
        return std::nullopt;
    }
  };
  const auto started = Clock::now();
  {
    runtime::Runtime rt(2);
    boost::asio::co_spawn(rt.io(), daily_backup_task(rt.blocking(), job, {400ms, 150ms}),
                          boost::asio::detached);
    rt.start();
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mu);
        if (runs.size() >= 4) break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::string out = log.text();
  std::lock_guard lock(mu);
  ASSERT_GE(runs.size(), 4u);
  EXPECT_GE(runs[0] - started, 400ms) << "the first backup waits for the first delay";
  // Ticks are due on the schedule (first delay, then one period each), never earlier.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(runs[i] - started, 400ms + i * 150ms) << "run " << i << " came before its tick";
  }
  EXPECT_NE(out.find(" INFO backed up the database to /backups/veld-mark-2026-01-02.db\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" WARN daily database backup failed error=disk full\n"), std::string::npos)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

// A job longer than the period: the tick that fell due meanwhile runs as soon
// as the job ends (neither skipped to the next tick nor a whole period later).
TEST(DailyBackupTask, ALateTickIsMadeUpAtOnce) {
  std::mutex mu;
  std::vector<Clock::time_point> runs;
  BackupJob job = [&]() -> std::optional<std::filesystem::path> {
    {
      std::lock_guard lock(mu);
      runs.push_back(Clock::now());
    }
    std::this_thread::sleep_for(600ms);
    return std::nullopt;
  };
  {
    runtime::Runtime rt(2);
    boost::asio::co_spawn(rt.io(), daily_backup_task(rt.blocking(), job, {0ms, 400ms}),
                          boost::asio::detached);
    rt.start();
    std::this_thread::sleep_for(1500ms);
  }
  std::lock_guard lock(mu);
  ASSERT_GE(runs.size(), 2u);
  // At once after the 600 ms job; skipping would wait to 800 ms, a delay to 1000 ms.
  EXPECT_GE(runs[1] - runs[0], 590ms);
  EXPECT_LT(runs[1] - runs[0], 780ms);
}

TEST(DailyBackupTask, WritesTodaysCopyOfARealDatabase) {
  testing::TempDir dir;
  Config config;
  config.db_path = dir / "data/veld-mark.db";
  config.index_db_path = dir / "data/index.db";
  auto main_db = db::open_main_db(config.main_db_settings());
  testing::LogCapture log;
  {
    runtime::Runtime rt(2);
    boost::asio::co_spawn(
        rt.io(), daily_backup_task(rt.blocking(), config.db_path, main_db.pool, {50ms, 1h}),
        boost::asio::detached);
    rt.start();
    const auto copy = db::durability::backups_dir(config.db_path) /
                      db::durability::daily_name(std::chrono::system_clock::now());
    for (int i = 0; i < 500 && !std::filesystem::exists(copy); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(std::filesystem::exists(copy));
  }
  const std::string out = log.text();
  EXPECT_TRUE(std::regex_search(out, std::regex(" INFO backed up the database to .*/data/backups/"
                                                "veld-mark-\\d{4}-\\d{2}-\\d{2}\\.db\n")))
      << out;
}

TEST(LogGitVersion, LogsTheMajorAndMinorOfTheInstalledGit) {
  testing::LogCapture log;
  log_git_version();
  const std::string out = log.text();
  EXPECT_TRUE(std::regex_search(out, std::regex(" INFO git [1-9][0-9]*\\.[0-9]+\n"))) << out;
}

}  // namespace
}  // namespace qm::main
