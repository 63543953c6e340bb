#include "main/background_tasks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

#include "config/config.h"
#include "runtime/async_wait.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "store/durability.h"
#include "store/main_db.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::main {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A schedule clock the test moves by hand. Each wait the task asks for is
// recorded; it is held until the clock reaches its time, or ends at once when
// the time has passed. Made after the runtime, so that the waits it still holds
// are dropped while their executor exists.
class ManualClock {
 public:
  static constexpr Clock::time_point kStart{24h};

  ScheduleClock schedule_clock() {
    return {[this] { return now(); }, [this](Clock::time_point at) { return sleep_until(at); }};
  }

  Clock::time_point now() {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Moves the clock to `to`, waking every wait that falls due.
  void advance_to(Clock::time_point to) {
    std::vector<std::shared_ptr<runtime::Waiter>> due;
    {
      std::lock_guard lock(mu_);
      now_ = to;
      std::erase_if(held_, [&](auto& h) {
        if (h.first > now_) return false;
        due.push_back(std::move(h.second));
        return true;
      });
    }
    for (auto& w : due) w->wake();
  }

  // The time of the next wait the task asks for, in order, in milliseconds
  // after kStart; none when it asked for no further wait within the patience
  // of a test.
  std::optional<long long> next_wait() {
    std::unique_lock lock(mu_);
    if (!asked_cv_.wait_for(lock, testing::kPatience, [&] { return asked_.size() > taken_; })) {
      return std::nullopt;
    }
    return ms_after_start(asked_[taken_++]);
  }

  static long long ms_after_start(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - kStart).count();
  }

 private:
  boost::asio::awaitable<void> sleep_until(Clock::time_point at) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto enlist = [this, at](std::shared_ptr<runtime::Waiter> waiter) {
      std::lock_guard lock(mu_);
      asked_.push_back(at);
      asked_cv_.notify_all();
      if (now_ >= at) return false;
      held_.emplace_back(at, std::move(waiter));
      return true;
    };
    const bool woken = co_await runtime::async_wait_for(ex, std::move(enlist), std::nullopt,
                                                        boost::asio::use_awaitable);
    (void)woken;
  }

  std::mutex mu_;
  std::condition_variable asked_cv_;
  Clock::time_point now_ = kStart;
  std::vector<std::pair<Clock::time_point, std::shared_ptr<runtime::Waiter>>> held_;
  std::vector<Clock::time_point> asked_;
  std::size_t taken_ = 0;
};

TEST(DailyBackupTask, FirstRunAfterTheDelayThenEveryPeriodWithOneLinePerOutcome) {
  testing::LogCapture log;
  std::mutex mu;
  std::vector<long long> runs;  // milliseconds after the start
  runtime::Runtime rt(2);
  ManualClock clock;
  BackupJob job = [&]() -> std::optional<std::filesystem::path> {
    std::lock_guard lock(mu);
    runs.push_back(ManualClock::ms_after_start(clock.now()));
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
  boost::asio::co_spawn(
      rt.io(), daily_backup_task(rt.blocking(), job, {400ms, 150ms, clock.schedule_clock()}),
      boost::asio::detached);
  rt.start();
  ASSERT_EQ(clock.next_wait(), 400) << "the first backup waits for the first delay";
  // Ticks are due on the schedule (first delay, then one period each), never earlier.
  for (int i = 0; i < 4; ++i) {
    clock.advance_to(ManualClock::kStart + 400ms + i * 150ms);
    // The next wait is asked for once the run has ended and its line is written.
    ASSERT_EQ(clock.next_wait(), 400 + (i + 1) * 150) << "after run " << i;
  }
  rt.stop();
  const std::string out = log.text();
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, (std::vector<long long>{400, 550, 700, 850}));
  EXPECT_NE(out.find(" INFO backed up the database to /backups/veld-mark-2026-01-02.db\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" WARN daily database backup failed error=disk full\n"), std::string::npos)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

// A job longer than the period: the tick that fell due meanwhile runs as soon
// as the job ends (neither skipped to the next tick nor a whole period later),
// and the ticks after it stay on the schedule.
TEST(DailyBackupTask, ALateTickIsMadeUpAtOnce) {
  std::mutex mu;
  std::vector<long long> runs;  // milliseconds after the start
  runtime::Runtime rt(2);
  ManualClock clock;
  BackupJob job = [&]() -> std::optional<std::filesystem::path> {
    std::lock_guard lock(mu);
    runs.push_back(ManualClock::ms_after_start(clock.now()));
    if (runs.size() == 1) clock.advance_to(clock.now() + 600ms);  // the first job takes 600 ms
    return std::nullopt;
  };
  boost::asio::co_spawn(rt.io(),
                        daily_backup_task(rt.blocking(), job, {0ms, 400ms, clock.schedule_clock()}),
                        boost::asio::detached);
  rt.start();
  ASSERT_EQ(clock.next_wait(), 0);
  ASSERT_EQ(clock.next_wait(), 400);  // already past when asked for
  // Skipping would have waited to 800 ms, a delay to 1000 ms.
  ASSERT_EQ(clock.next_wait(), 800);
  rt.stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, (std::vector<long long>{0, 600}));
}

TEST(DailyBackupTask, WritesTodaysCopyOfARealDatabase) {
  testing::TempDir dir;
  Config config;
  config.db_path = dir / "data/veld-mark.db";
  config.index_db_path = dir / "data/index.db";
  auto main_db = store::open_main_db(config.main_db_settings());
  testing::LogCapture log;
  {
    runtime::Runtime rt(2);
    ManualClock clock;
    boost::asio::co_spawn(rt.io(),
                          daily_backup_task(rt.blocking(), config.db_path, main_db.pool,
                                            {50ms, 1h, clock.schedule_clock()}),
                          boost::asio::detached);
    rt.start();
    ASSERT_EQ(clock.next_wait(), 50);
    clock.advance_to(ManualClock::kStart + 50ms);
    ASSERT_EQ(clock.next_wait(), 50 + 3600 * 1000) << "the backup never ended";
    const auto copy = store::durability::backups_dir(config.db_path) /
                      store::durability::daily_name(std::chrono::system_clock::now());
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
