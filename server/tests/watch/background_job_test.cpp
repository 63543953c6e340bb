// The background blocking wait on a real multi-threaded runtime: an aborted
// task leaves it at once, a timer beats it, and the job itself runs to its end
// without any request's flag.
#include "watch/background_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "runtime/first_of.h"
#include "runtime/job_flags.h"
#include "runtime/runtime.h"
#include "runtime/task_handle.h"
#include "support/wait.h"

namespace qm::watch {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// A job that would block for 10 s, unless the test lets it go earlier (so
// the runtime, which waits for running jobs when it ends, is not held up).
struct TenSecondJob {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> finished{false};
  std::atomic<bool> saw_cancel_flag{false};

  auto job() {
    return [this, gate = gate] {
      started.set_value();
      gate.wait_for(10s);
      saw_cancel_flag = runtime::current_cancel_flag().has_value();
      finished = true;
      return 42;
    };
  }
};

TEST(BackgroundJob, AnAbortedTaskLeavesTheWaitAtOnceAndRunsNothingAfterIt) {
  runtime::Runtime rt(4);
  rt.start();
  TenSecondJob j;
  std::atomic<bool> next_statement{false};
  auto task = runtime::spawn_task(
      rt.io().get_executor(),
      [](TenSecondJob& ten_seconds, std::atomic<bool>& went_on) -> awaitable<void> {
        auto job = ten_seconds.job();
        co_await run_background(std::move(job));
        went_on = true;
      }(j, next_statement),
      "sampler");
  j.started.get_future().get();
  task.abort();
  // Ended while the job is still blocked: the wait did not last as long as the job.
  EXPECT_TRUE(testing::eventually([&] { return task.finished(); }));
  EXPECT_FALSE(j.finished.load());
  j.release.set_value();
  EXPECT_TRUE(testing::eventually([&] { return j.finished.load(); })) << "the job runs to its end";
  EXPECT_FALSE(next_statement.load()) << "its result was dropped, the task's next step never ran";
  EXPECT_FALSE(j.saw_cancel_flag.load()) << "no request's flag on background work";
}

TEST(BackgroundJob, RacedWithATimerItEndsWithTheTimer) {
  runtime::Runtime rt(4);
  rt.start();
  TenSecondJob j;
  auto race = [](TenSecondJob& ten_seconds) -> awaitable<std::size_t> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
    runtime::FirstOf<int, std::monostate> first;
    auto job = ten_seconds.job();
    auto won = co_await first.wait(run_background(std::move(job)),
                                   timer.async_wait(boost::asio::use_awaitable));
    co_return won.index();
  };
  auto done =
      boost::asio::co_spawn(boost::asio::make_strand(rt.io()), race(j), boost::asio::use_future);
  // The job is held until the race is over: only the timer can have ended it.
  ASSERT_EQ(done.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(done.get(), 1u);
  EXPECT_FALSE(j.finished.load());
  j.release.set_value();
  EXPECT_TRUE(testing::eventually([&] { return j.finished.load(); }));
}

TEST(BackgroundJob, AJobsResultAndFailureReachTheTask) {
  runtime::Runtime rt(4);
  rt.start();
  auto run = [](bool fail) -> awaitable<int> {
    auto job = [fail]() -> int {
      if (fail) throw std::runtime_error("refs unreadable");
      return 7;
    };
    co_return co_await run_background(std::move(job));
  };
  auto ok = boost::asio::co_spawn(rt.io(), run(false), boost::asio::use_future);
  EXPECT_EQ(ok.get(), 7);
  auto failed = boost::asio::co_spawn(rt.io(), run(true), boost::asio::use_future);
  EXPECT_THROW(failed.get(), std::runtime_error);
}

}  // namespace
}  // namespace qm::watch
