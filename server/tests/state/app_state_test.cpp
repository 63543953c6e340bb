#include "state/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/index_db.h"
#include "store/main_db.h"
#include "support/async_test_support.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;

TEST(AppState, StartsEmptyAndAbortsEveryRegisteredWatchTask) {
  // One thread: the aborts, posted to that thread, run only once every task
  // that said it is waiting has suspended in its wait. Made first, so that it
  // goes last: the handles the state keeps hold strands of its loop, and a
  // strand must not outlive its loop.
  testing::AsyncRunner runner(1);
  testing::TempDir dir;
  Config c;
  c.db_path = dir / "data/veld-mark.db";
  c.index_db_path = dir / "data/index.db";
  auto config = std::make_shared<const Config>(c);
  store::IndexDb index_db(c.index_db_path, store::open_index_db(c.index_db_path, false), false);
  auto [tx, rx] = events::channel();
  auto state = AppState::create(store::open_main_db(c.main_db_settings()), index_db,
                                "2026-01-02T03:04:05Z", config, tx);
  EXPECT_EQ(state->repos.size(), 0u);
  EXPECT_EQ(state->watchers.size(), 0u);
  EXPECT_TRUE(state->scan_lock->try_lock().has_value());

  std::atomic<int> waiting{0};
  auto sleeper = [](std::atomic<int>& started) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
    ++started;
    co_await t.async_wait(boost::asio::use_awaitable);
  };
  std::vector<runtime::TaskHandle> all;
  for (const char* slug : {"a", "b", "c"}) {
    RepoWatch w;
    w.tasks.push_back(
        runtime::spawn_task(runner.io().get_executor(), sleeper(waiting), "supervisor"));
    all.push_back(w.tasks.back());
    state->watchers.insert(slug, std::move(w));
  }
  ASSERT_TRUE(testing::eventually([&] { return waiting.load() == 3; }));
  for (auto& t : all) EXPECT_FALSE(t.finished());
  state->abort_watchers();
  for (auto& t : all) EXPECT_TRUE(testing::eventually([&] { return t.finished(); }));
}

}  // namespace
}  // namespace qm::state
