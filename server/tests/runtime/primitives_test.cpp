// WakeUp, PermitLock and TaskHandle: the waiting primitives of the shared state.
#include <gtest/gtest.h>

#include <atomic>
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

TEST(PermitLock, TasksAndBlockingThreadsTakeTurnsInOrder) {
  testing::AsyncRunner runner;
  PermitLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> done{0};
  auto body = [&] {
    int now = ++inside;
    int seen = max_inside.load();
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(2ms);
    --inside;
    ++done;
  };
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 10; ++i) {
    // Parameters, not captures: the closure is gone before the coroutine runs.
    tasks.push_back(runner.start([](PermitLock& permit, auto& work) -> awaitable<void> {
      auto g = co_await permit.lock();
      work();
    }(lock, body)));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto g = lock.lock_blocking();
      body();
    });
  }
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(30s), std::future_status::ready);
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(max_inside.load(), 1);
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
