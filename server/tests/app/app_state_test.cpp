/*
 * Builds an AppState on database files in a temporary directory, checks that it starts without
 * repos or watchers and with its scan lock free, then registers long-sleeping tasks as watchers
 * and checks that abort_watchers ends them. The tasks run on the AsyncRunner while the test thread
 * polls their handles.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "store/index_db.h"
#include "store/main_db.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

TEST(AppState, StartsEmptyAndAbortsEveryRegisteredWatchTask) {
  testing::TempDir dir;
  Config c;
  c.db_path = dir / "data/veld-mark.db";
  c.index_db_path = dir / "data/index.db";
  auto config = std::make_shared<const Config>(c);
  db::IndexDb index_db(c.index_db_path, db::open_index_db(c.index_db_path, false), false);
  auto [tx, rx] = events::channel();
  auto state = AppState::create(db::open_main_db(c.main_db_settings()), index_db,
                                "2026-01-02T03:04:05Z", config, tx);
  EXPECT_EQ(state->repos.size(), 0u);
  EXPECT_EQ(state->watchers.size(), 0u);
  EXPECT_TRUE(state->scan_lock->try_lock().has_value());

  testing::AsyncRunner runner;
  // Sleeps for an hour, far longer than the test polls, so a finished task can only have been
  // ended early.
  auto sleeper = [](int) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
    co_await t.async_wait(boost::asio::use_awaitable);
  };
  std::vector<runtime::TaskHandle> all;
  for (const char* slug : {"a", "b", "c"}) {
    RepoWatch w;
    // The handle is copied into `all` before the watch is moved into the state, so the test can
    // still ask about the task afterwards.
    w.tasks.push_back(runtime::spawn_task(runner.io().get_executor(), sleeper(1), "supervisor"));
    all.push_back(w.tasks.back());
    state->watchers.insert(slug, std::move(w));
  }
  // Gives the tasks time to start, so that an immediate failure would show up as finished before
  // the abort.
  std::this_thread::sleep_for(50ms);
  for (auto& t : all) EXPECT_FALSE(t.finished());
  state->abort_watchers();
  for (auto& t : all) {
    // Ending may lag behind the abort call, so each task gets up to 500 polls of 10 ms, about 5
    // seconds.
    for (int i = 0; i < 500 && !t.finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(t.finished());
  }
}

}  // namespace
}  // namespace qm::app
