// The database job queue: jobs beyond the pool's size wait in the queue, not on
// blocking threads, and run in order on the threads of the jobs that end; a
// job that cannot start in time answers busy; a slot is held by the job, not by
// its (possibly departed) waiter.
#include "api/db_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "support/wait.h"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using qm::testing::eventually;

// Jobs that block until the test opens the gate, counting how many run at once.
struct GatedJobs {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> peak{0};

  auto job(int value) {
    return [this, value] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      --running;
      return value;
    };
  }
};

TEST(DbJobs, JobsBeyondThePoolWaitInTheQueueNotOnThreads) {
  runtime::Runtime rt(2);
  rt.start();
  auto queue = std::make_shared<runtime::JobQueue>(2);
  GatedJobs jobs;
  std::vector<std::future<int>> results;
  for (int i = 0; i < 20; ++i) {
    results.push_back(asio::co_spawn(rt.io(), run_db_blocking(queue, jobs.job(i)), asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return queue->waiting() == 18 && jobs.running.load() == 2; }));
  // The 18 waiting jobs hold no thread: only the two running ones have one.
  EXPECT_LE(rt.database_blocking().thread_count(), 2u);
  EXPECT_EQ(rt.blocking().thread_count(), 0u);
  jobs.open.set_value();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i);
  EXPECT_EQ(jobs.peak.load(), 2);
  // The waiting jobs ran on the threads of those that ended.
  EXPECT_LE(rt.database_blocking().thread_count(), 2u);
  // The slot goes back just after the job's result is delivered.
  EXPECT_TRUE(eventually([&] { return queue->running() == 0u; }));
}

TEST(DbJobs, WaitingJobsStartInTheOrderTheyCame) {
  runtime::Runtime rt(2);
  rt.start();
  auto queue = std::make_shared<runtime::JobQueue>(1);
  GatedJobs gate;
  auto first = asio::co_spawn(rt.io(), run_db_blocking(queue, gate.job(0)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return gate.running.load() == 1; }));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<void>> rest;
  for (int i = 1; i <= 8; ++i) {
    auto job = [&mu, &order, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    };
    rest.push_back(asio::co_spawn(rt.io(), run_db_blocking(queue, job), asio::use_future));
    // Queued before the next one is made.
    ASSERT_TRUE(eventually([&] { return queue->waiting() == static_cast<std::size_t>(i); }));
  }
  gate.open.set_value();
  EXPECT_EQ(first.get(), 0);
  for (auto& r : rest) r.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A full queue answers busy as before: a job still waiting when its wait ends
// is refused and never runs, and the refusal takes no slot with it.
TEST(DbJobs, AJobThatCannotStartInTimeAnswersBusyAndNeverRuns) {
  runtime::Runtime rt(2);
  rt.start();
  auto queue = std::make_shared<runtime::JobQueue>(1);
  const std::uint64_t counted_before = BLOCKING_INFLIGHT.load();
  GatedJobs holder;
  auto held = asio::co_spawn(rt.io(), run_db_blocking(queue, holder.job(7)), asio::use_future);
  ASSERT_TRUE(eventually([&] { return holder.running.load() == 1; }));
  std::atomic<bool> ran{false};
  auto job = [&ran] { ran = true; };
  auto waited = asio::co_spawn(rt.io(), run_db_blocking(queue, job, 50ms), asio::use_future);
  try {
    waited.get();
    FAIL() << "the job should have been refused";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiError::Kind::Busy);
    EXPECT_EQ(std::string(e.what()), ApiError::database_busy().what());
  }
  EXPECT_EQ(queue->waiting(), 0u);
  EXPECT_EQ(BLOCKING_INFLIGHT.load(), counted_before + 1);  // the holder only
  // Once the holder lets go, the next job runs; the refused one never does.
  holder.open.set_value();
  EXPECT_EQ(held.get(), 7);
  asio::co_spawn(rt.io(), run_db_blocking(queue, job, 10s), asio::use_future).get();
  EXPECT_TRUE(ran.load());
  // The slot goes back just after the job's result is delivered.
  EXPECT_TRUE(eventually([&] { return queue->running() == 0u; }));
}

TEST(DbJobs, AJobKeepsItsSlotAfterItsWaiterLeft) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Runtime rt(2);
  rt.start();
  auto queue = std::make_shared<runtime::JobQueue>(1);
  GatedJobs jobs;
  // The waiter leaves as soon as the job has started, as a handler does whose
  // client went away.
  auto leave = asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        auto started = [&]() -> asio::awaitable<void> {
          asio::steady_timer poll(co_await asio::this_coro::executor);
          while (jobs.running.load() == 0) {
            poll.expires_after(5ms);
            co_await poll.async_wait(asio::use_awaitable);
          }
        };
        auto r = co_await (run_db_blocking(queue, jobs.job(1)) || started());
        EXPECT_EQ(r.index(), 1u);
      }(),
      asio::use_future);
  leave.get();
  // Still running: its slot is not free for another job, which waits.
  EXPECT_EQ(jobs.running.load(), 1);
  EXPECT_EQ(queue->running(), 1u);
  std::atomic<bool> ran{false};
  auto next = [&ran] { ran = true; };
  auto after = asio::co_spawn(rt.io(), run_db_blocking(queue, next), asio::use_future);
  ASSERT_TRUE(eventually([&] { return queue->waiting() == 1u; }));
  EXPECT_FALSE(ran.load());
  jobs.open.set_value();
  after.get();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace qm::api
