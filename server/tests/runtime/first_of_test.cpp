// FirstOf on a real multi-threaded runtime: nothing a losing wait took is
// lost, ties go either way, failures and cancellation come through.
#include "runtime/first_of.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "runtime/task_handle.h"
#include "runtime/task_set.h"
#include "runtime/wake_up.h"
#include "support/async_test_support.h"
#include "support/wait.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

awaitable<void> after(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Each round races the wake-up against a timer that is due at once. The
// notifier gives the next notification only once the previous one was
// received, so a notification taken by a losing wait and dropped would stop
// the count short. Only a stall says so: a loaded machine may take long over
// the rounds, but each one still ends.
TEST(FirstOf, AWakeUpNotifiedFromAnotherThreadAndRacedWithAZeroTimerLosesNothing) {
  constexpr int kRounds = 10000;
  testing::AsyncRunner runner(4);
  WakeUp w;
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    for (int i = 0; i < kRounds && !stop; ++i) {
      while (received.load() < i && !stop) std::this_thread::yield();
      w.notify();
    }
  });
  auto counted =
      runner.start_on_strand([](WakeUp& wake, std::atomic<int>& got) -> awaitable<int> {
        FirstOf<bool, std::monostate> first;
        int timer_wins = 0;
        auto stalled_at = std::chrono::steady_clock::now() + testing::kPatience;
        while (got.load() < kRounds && std::chrono::steady_clock::now() < stalled_at) {
          auto won = co_await first.wait(wake.wait(), after(0ms));
          if (won.index() == 0) {
            EXPECT_TRUE(std::get<0>(won));
            ++got;
            stalled_at = std::chrono::steady_clock::now() + testing::kPatience;
          } else {
            ++timer_wins;
          }
        }
        co_return timer_wins;
      }(w, received));
  // Bounded by the stall check inside; the outer bound only catches a wait
  // that never returns at all.
  const auto status = counted.wait_for(5min);
  stop = true;
  notifier.join();
  ASSERT_EQ(status, std::future_status::ready);
  const int timer_wins = counted.get();
  EXPECT_EQ(received.load(), kRounds) << "a notification was lost";
  EXPECT_GT(timer_wins, 0) << "the race was never run";
}

awaitable<void> ends_now() { co_return; }

// Two waits ready at once: a wake-up with its signal pending and a task set
// with an ended member. Either may win a round; the other's value is kept and
// given by the next round without starting any wait.
TEST(FirstOf, ReadyWaitsTieAtRandomAndTheLoserIsKept) {
  testing::AsyncRunner runner(4);
  int wake_first = 0;
  int end_first = 0;
  for (int trial = 0; trial < 200; ++trial) {
    auto firsts = runner.run_on_strand([]() -> awaitable<std::pair<std::size_t, std::size_t>> {
      WakeUp w;
      TaskSet<int> set;
      set.spawn(co_await boost::asio::this_coro::executor, 5, ends_now());
      // Wait until the member has ended, so both waits are ready from the start.
      while (!set.has_ended()) co_await after(1ms);
      w.notify();
      FirstOf<bool, std::optional<JoinedTask<int>>> first;
      auto a = co_await first.wait(w.wait(), set.join_next());
      EXPECT_TRUE(first.holds_kept()) << "both were ready: the loser's value is kept";
      auto b = co_await first.wait(w.wait(), set.join_next());
      EXPECT_FALSE(first.holds_kept());
      EXPECT_NE(a.index(), b.index());
      for (const auto* won : {&a, &b}) {
        if (won->index() == 0) {
          EXPECT_TRUE(std::get<0>(*won));
        } else {
          const auto& joined = std::get<1>(*won);
          EXPECT_TRUE(joined.has_value() && joined->tag == 5);
        }
      }
      EXPECT_FALSE(w.try_take()) << "the signal was delivered, not left behind";
      EXPECT_TRUE(set.empty());
      co_return std::make_pair(a.index(), b.index());
    }());
    (firsts.first == 0 ? wake_first : end_first)++;
  }
  // Each order has probability 1/2 per trial; both appear unless ties are biased.
  EXPECT_GT(wake_first, 0);
  EXPECT_GT(end_first, 0);
}

awaitable<int> fails_after(std::chrono::steady_clock::duration d) {
  co_await after(d);
  throw std::runtime_error("probe failed");
}

TEST(FirstOf, AFailedWaitThatWinsIsRethrownAndANeverWaitLosesToATimer) {
  testing::AsyncRunner runner(4);
  EXPECT_THROW(runner.run_on_strand([]() -> awaitable<void> {
    FirstOf<int, std::monostate> first;
    co_await first.wait(fails_after(0ms), after(1h));
  }()),
               std::runtime_error);

  auto won = runner.run_on_strand([]() -> awaitable<std::size_t> {
    FirstOf<int, std::monostate> first;
    auto r = co_await first.wait(never<int>(), after(10ms));
    co_return r.index();
  }());
  EXPECT_EQ(won, 1u);
}

// A task aborted inside a FirstOf wait ends at once and runs nothing after it.
TEST(FirstOf, AnAbortedTaskLeavesTheWaitAtOnce) {
  testing::AsyncRunner runner(4);
  std::atomic<bool> after_wait{false};
  WakeUp never_notified;
  TaskHandle task = spawn_task(
      runner.io().get_executor(),
      [](WakeUp& w, std::atomic<bool>& went_on) -> awaitable<void> {
        FirstOf<bool, std::monostate> first;
        co_await first.wait(w.wait(), after(1h));
        went_on = true;
      }(never_notified, after_wait),
      "waiter");
  ASSERT_TRUE(testing::eventually([&] { return never_notified.waiting() == 1; }));
  task.abort();
  EXPECT_TRUE(testing::eventually([&] { return task.finished(); }));
  EXPECT_FALSE(after_wait.load());
  EXPECT_EQ(never_notified.waiting(), 0u) << "the losing wait was cancelled, not left behind";
}

}  // namespace
}  // namespace qm::runtime
