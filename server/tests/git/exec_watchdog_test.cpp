// The watchdog and the per-thread job values (cancel slot, bulk flag), including
// their reset between jobs on reused pool threads.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "git/exec.h"
#include "git/limiter.h"
#include "support/wait.h"
#include "util/blocking_pool.h"

namespace qm::git::exec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a process that runs far longer than any test needs, so its end comes from a signal. Both
// output streams go to null, which leaves the caller no pipe to drain. The caller must see the
// child killed and then reap it with wait_child.
Child sleeper() {
  Command c;
  c.program = "sleep";
  c.args = {"3600"};
  SpawnOptions options;
  options.stdout_stream = Stream::null();
  options.stderr_stream = Stream::null();
  return spawn_child(c, options);
}

// The callback fulfils a promise, so the test sleeps until the kill is reported instead of
// polling. It captures the promise by reference, which is why the watchdog is stopped before the
// test returns.
TEST(Watchdog, KillsAtTheLimitAndRunsOnKill) {
  Child child = sleeper();
  std::promise<void> killed;
  const auto start = Clock::now();
  Watchdog dog = spawn_watchdog(child.pid, 300ms, std::nullopt, [&] { killed.set_value(); });
  killed.get_future().wait();
  // The lower bound leaves 10ms of slack under the 300ms limit; a kill that came at once would
  // fail here.
  EXPECT_GE(Clock::now() - start, 290ms);
  EXPECT_EQ(watchdog_fired(dog), KillState::TimeLimit);
  EXPECT_EQ(wait_child(child.pid), SIGKILL);
  // Stopping after the kill still reports why it happened, even though the child has been reaped
  // by then.
  EXPECT_EQ(stop_watchdog(dog), KillState::TimeLimit);
}

TEST(Watchdog, CancelWinsAndStopBeforeAnyKillLeavesTheChildAlone) {
  Child child = sleeper();
  CancelFlag flag;
  Watchdog quiet = spawn_watchdog(child.pid, 3600s, flag);
  // It has looked at the flag and the limit twice, and found nothing to do.
  ASSERT_TRUE(qm::testing::eventually([&] { return watchdog_passes(quiet) >= 2; }));
  EXPECT_EQ(watchdog_fired(quiet), KillState::NotKilled);
  EXPECT_EQ(stop_watchdog(quiet), KillState::NotKilled);
  // Stopped (its thread has ended): setting the flag now does nothing.
  flag.set();
  EXPECT_EQ(::kill(child.pid, 0), 0) << "a stopped watchdog killed the child";

  // A flag that is already set counts as cancelled even with a zero limit.
  Watchdog dog = spawn_watchdog(child.pid, 0ms, flag);
  // The child's death is awaited before the stop. Stopping first could end the watchdog before it
  // had acted, and the result would then depend on timing.
  EXPECT_EQ(wait_child(child.pid), SIGKILL);
  EXPECT_EQ(stop_watchdog(dog), KillState::Cancelled);
}

TEST(Watchdog, StopIsPromptWhileParked) {
  Child child = sleeper();
  Watchdog dog = spawn_watchdog(child.pid, 3600s, std::nullopt);
  // One completed pass shows the watchdog's thread is running, so the stop below has to wake it
  // rather than merely prevent its start.
  ASSERT_TRUE(qm::testing::eventually([&] { return watchdog_passes(dog) >= 1; }));
  const auto start = Clock::now();
  EXPECT_EQ(stop_watchdog(dog), KillState::NotKilled);
  // A minute is generous for a slow machine yet far below the 3600s limit, so only a stop that
  // sits out the limit fails.
  EXPECT_LT(Clock::now() - start, 1min) << "the stop waited for the limit";
  ::kill(child.pid, SIGKILL);
  wait_child(child.pid);
}

TEST(Watchdog, HugeLimitsDoNotOverflowIntoAnImmediateKill) {
  Child child = sleeper();
  // The largest millisecond count does not fit once converted to nanoseconds, and a wrapped
  // deadline could lie in the past. Two passes without a kill show that the limit was really
  // evaluated.
  Watchdog dog = spawn_watchdog(child.pid, std::chrono::milliseconds::max(), std::nullopt);
  ASSERT_TRUE(qm::testing::eventually([&] { return watchdog_passes(dog) >= 2; }));
  EXPECT_EQ(stop_watchdog(dog), KillState::NotKilled);
  EXPECT_EQ(::kill(child.pid, 0), 0);
  ::kill(child.pid, SIGKILL);
  wait_child(child.pid);

  Command c;
  c.program = "true";
  // Narrowed to a signed 64-bit count, this limit would turn into -1 and be over already. Status 0
  // shows that the program ended by itself.
  EXPECT_EQ(run_process(c, std::numeric_limits<std::uint64_t>::max(), false).status, 0);
}

TEST(CancelSlot, WithCancelFlagNestsAndRestoresAlsoOnThrow) {
  EXPECT_FALSE(current_cancel_flag().has_value());
  EXPECT_FALSE(request_cancelled());
  CancelFlag outer, inner;
  with_cancel_flag(outer, [&] {
    ASSERT_TRUE(current_cancel_flag()->same_as(outer));
    EXPECT_THROW(with_cancel_flag(inner,
                                  [&] {
                                    EXPECT_TRUE(current_cancel_flag()->same_as(inner));
                                    // Only the inner flag is set. The current flag is looked up
                                    // per scope, so request_cancelled() is true here and false
                                    // again once the outer flag is back.
                                    inner.set();
                                    EXPECT_TRUE(request_cancelled());
                                    // Nothing in the job resets this before the throw, so the
                                    // restore has to happen while the exception unwinds.
                                    set_bulk_flag(true);
                                    throw std::runtime_error("job failed");
                                  }),
                 std::runtime_error);
    EXPECT_TRUE(current_cancel_flag()->same_as(outer));
    EXPECT_FALSE(request_cancelled());
    EXPECT_FALSE(bulk_flag()) << "the inner job's bulk flag leaked out";
  });
  EXPECT_FALSE(current_cancel_flag().has_value());
  // An empty optional is accepted as the flag, and the callable's result is passed through.
  EXPECT_EQ(with_cancel_flag(std::nullopt, [] { return 7; }), 7);
}

TEST(CancelSlot, PoolThreadRunsItsNextJobWithNeitherValue) {
  util::BlockingPool pool(1);  // one thread, so the second job reuses it
  std::promise<std::thread::id> first_thread;
  CancelFlag flag;
  flag.set();
  pool.post([&] {
    with_cancel_flag(flag, [&] {
      set_bulk_flag(true);  // a job that forgot to put it back
      first_thread.set_value(std::this_thread::get_id());
    });
  });
  // The id arrives while the first job may still be unwinding. Posting the next job now is fine,
  // since the pool's single thread cannot start it until this one has returned.
  const std::thread::id first = first_thread.get_future().get();

  struct Seen {
    std::thread::id thread;
    bool has_flag;
    bool cancelled;
    bool bulk;
  };
  std::promise<Seen> second;
  pool.post([&] {
    // A fresh, unset flag is installed here, so a true request_cancelled() could only come from
    // the first job's flag.
    with_cancel_flag(CancelFlag(), [&] {
      second.set_value({std::this_thread::get_id(), false, request_cancelled(), bulk_flag()});
    });
  });
  Seen seen = second.get_future().get();
  EXPECT_EQ(seen.thread, first);
  EXPECT_FALSE(seen.cancelled);
  EXPECT_FALSE(seen.bulk);

  std::promise<Seen> third;
  // This job installs no flag of its own and so reads the bare state the two earlier jobs left on
  // the thread.
  pool.post([&] {
    third.set_value(
        {std::this_thread::get_id(), current_cancel_flag().has_value(), false, bulk_flag()});
  });
  seen = third.get_future().get();
  EXPECT_EQ(seen.thread, first);
  EXPECT_FALSE(seen.has_flag);
  EXPECT_FALSE(seen.bulk);
}

TEST(BulkFlag, WithBulkFlagSelectsTheBulkLimiterAndRestores) {
  // Addresses are compared because the identity of the limiter matters, not its settings.
  EXPECT_EQ(&limiter_for_current_thread(), &GIT_LIMITER());
  with_bulk_flag([] {
    EXPECT_TRUE(bulk_flag());
    EXPECT_EQ(&limiter_for_current_thread(), &BULK_GIT_LIMITER());
  });
  EXPECT_FALSE(bulk_flag());
  EXPECT_EQ(GIT_LIMITER().available(), 8u);
  EXPECT_EQ(BULK_GIT_LIMITER().available(), 3u);
}

}  // namespace
}  // namespace qm::git::exec
