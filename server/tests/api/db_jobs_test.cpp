// The database job queue: jobs beyond the pool's size wait suspended, not on
// blocking threads; a job that cannot start in time answers busy; a permit is
// held by the job, not by its (possibly departed) waiter.
#include "api/db_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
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
  auto queue = std::make_shared<runtime::PermitLock>(2);
  GatedJobs jobs;
  std::vector<std::future<int>> results;
  for (int i = 0; i < 20; ++i) {
    results.push_back(asio::co_spawn(rt.io(), run_db_blocking(queue, jobs.job(i)), asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return queue->waiting() == 18 && jobs.running.load() == 2; }));
  // The 18 waiting jobs hold no thread: only the two running ones have one.
  EXPECT_LE(rt.blocking().thread_count(), 2u);
  jobs.open.set_value();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i);
  EXPECT_EQ(jobs.peak.load(), 2);
}

TEST(DbJobs, AJobThatCannotStartInTimeAnswersBusyAndNeverRuns) {
  runtime::Runtime rt(2);
  rt.start();
  auto queue = std::make_shared<runtime::PermitLock>(1);
  std::optional<runtime::PermitLock::Guard> held = queue->try_lock();
  ASSERT_TRUE(held);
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
  EXPECT_FALSE(ran.load());
  // The refused waiter took no permit with it: once the holder lets go, the
  // next job runs.
  held.reset();
  asio::co_spawn(rt.io(), run_db_blocking(queue, job, 10s), asio::use_future).get();
  EXPECT_TRUE(ran.load());
}

TEST(DbJobs, AJobKeepsItsPermitAfterItsWaiterLeft) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Runtime rt(2);
  rt.start();
  auto queue = std::make_shared<runtime::PermitLock>(1);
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
  // Still running: its permit is not free for another job.
  EXPECT_EQ(jobs.running.load(), 1);
  EXPECT_FALSE(queue->try_lock());
  jobs.open.set_value();
  EXPECT_TRUE(eventually([&] { return queue->try_lock().has_value(); }));
}

}  // namespace
}  // namespace qm::api
