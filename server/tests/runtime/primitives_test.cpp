// WakeUp, PermitLock and TaskHandle: the waiting primitives of the shared state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "runtime/permit_lock.h"
#include "runtime/task_handle.h"
#include "runtime/wake_up.h"
#include "support/async_test_support.h"
#include "support/wait.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(WakeUp, ANotifyBeforeTheWaitIsKeptForIt) {
  testing::AsyncRunner runner;
  WakeUp w;
  w.notify();
  w.notify();  // one pending signal, not two
  EXPECT_TRUE(runner.run(w.wait(5s)));
  EXPECT_FALSE(runner.run(w.wait(100ms)));
}

TEST(WakeUp, ANotifyWakesAWaiterAndATimedOutWaiterDoesNotSwallowIt) {
  testing::AsyncRunner runner;
  WakeUp w;
  EXPECT_FALSE(runner.run(w.wait(50ms)));
  auto waiting = runner.start(w.wait(1h));
  ASSERT_TRUE(testing::eventually([&] { return w.waiting() == 1; }));
  w.notify();
  ASSERT_EQ(waiting.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_FALSE(w.try_take());
}

// Tasks and blocking threads queue, alternately and one at a time, behind a
// held permit; once it is let go, each gets it in the order it came, and never
// two at once.
TEST(PermitLock, TasksAndBlockingThreadsTakeTurnsInOrder) {
  testing::AsyncRunner runner;
  PermitLock lock;
  std::mutex mu;
  std::vector<int> served;
  int inside = 0;
  int max_inside = 0;
  auto body = [&](int who) {
    {
      std::lock_guard hold(mu);
      max_inside = std::max(max_inside, ++inside);
      served.push_back(who);
    }
    std::lock_guard hold(mu);
    --inside;
  };
  auto held = lock.try_lock();
  ASSERT_TRUE(held.has_value());
  constexpr int kWaiters = 12;
  std::vector<std::future<void>> tasks;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    if (i % 2 == 0) {
      // Parameters, not captures: the closure is gone before the coroutine runs.
      tasks.push_back(runner.start([](PermitLock& permit, auto& work, int who) -> awaitable<void> {
        auto g = co_await permit.lock();
        work(who);
      }(lock, body, i)));
    } else {
      threads.emplace_back([&lock, &body, i] {
        auto g = lock.lock_blocking();
        body(i);
      });
    }
    // The next comes only once this one is queued, so arrival order is known.
    ASSERT_TRUE(testing::eventually([&] { return lock.waiting() == std::size_t(i + 1); })) << i;
  }
  held->reset();
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(testing::kPatience), std::future_status::ready);
  for (auto& t : threads) t.join();
  std::vector<int> arrival;
  for (int i = 0; i < kWaiters; ++i) arrival.push_back(i);
  EXPECT_EQ(served, arrival);
  EXPECT_EQ(max_inside, 1);
  EXPECT_TRUE(lock.try_lock().has_value()) << "the permit is free again";
}

TEST(TaskHandle, AbortStopsATaskAtItsWaitAndAFailingTaskEndsAlone) {
  // One thread: the abort, posted to that thread, runs only once the task that
  // said it is waiting has suspended in its wait.
  testing::AsyncRunner runner(1);
  std::atomic<bool> reached_end{false};
  auto ex = runner.io().get_executor();
  std::atomic<bool> waiting{false};
  TaskHandle sleeper = spawn_task(
      ex,
      [](std::atomic<bool>& is_waiting, std::atomic<bool>& went_on) -> awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
        is_waiting = true;
        co_await t.async_wait(boost::asio::use_awaitable);
        went_on = true;
      }(waiting, reached_end),
      "sleeper");
  TaskHandle failing = spawn_task(
      ex,
      []() -> awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      "failing");
  ASSERT_TRUE(testing::eventually([&] { return waiting.load() && failing.finished(); }));
  EXPECT_FALSE(sleeper.finished());
  sleeper.abort();
  EXPECT_TRUE(testing::eventually([&] { return sleeper.finished(); }));
  EXPECT_FALSE(reached_end.load());
  failing.abort();  // harmless after the end
}

}  // namespace
}  // namespace qm::runtime
