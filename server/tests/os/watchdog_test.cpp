// The watchdog against real children: the kill at the limit, the cancel flag,
// a stop before any kill, and limits too large to add to a clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "os/child_run.h"
#include "support/wait.h"

namespace qm::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Child sleeper() {
  Command c;
  c.program = "sleep";
  c.args = {"3600"};
  SpawnOptions options;
  options.stdout_stream = Stream::null();
  options.stderr_stream = Stream::null();
  return spawn_child(c, options);
}

TEST(Watchdog, KillsAtTheLimitAndRunsOnKill) {
  Child child = sleeper();
  std::promise<void> killed;
  const auto start = Clock::now();
  Watchdog dog = spawn_watchdog(child.pid, 300ms, std::nullopt, [&] { killed.set_value(); });
  killed.get_future().wait();
  EXPECT_GE(Clock::now() - start, 290ms);
  EXPECT_EQ(wait_child(child.pid), SIGKILL);
  EXPECT_EQ(stop_watchdog(dog), KillState::TimeLimit);
}

TEST(Watchdog, CancelWinsAndStopBeforeAnyKillLeavesTheChildAlone) {
  Child child = sleeper();
  CancelFlag flag;
  Watchdog quiet = spawn_watchdog(child.pid, 3600s, flag);
  // It has looked at the flag and the limit twice, and found nothing to do.
  ASSERT_TRUE(qm::testing::eventually([&] { return watchdog_passes(quiet) >= 2; }));
  EXPECT_EQ(stop_watchdog(quiet), KillState::NotKilled);
  // Stopped (its thread has ended): setting the flag now does nothing.
  flag.set();
  EXPECT_EQ(::kill(child.pid, 0), 0) << "a stopped watchdog killed the child";

  // A flag that is already set counts as cancelled even with a zero limit.
  Watchdog dog = spawn_watchdog(child.pid, 0ms, flag);
  EXPECT_EQ(wait_child(child.pid), SIGKILL);
  EXPECT_EQ(stop_watchdog(dog), KillState::Cancelled);
}

TEST(Watchdog, StopIsPromptWhileParked) {
  Child child = sleeper();
  Watchdog dog = spawn_watchdog(child.pid, 3600s, std::nullopt);
  ASSERT_TRUE(qm::testing::eventually([&] { return watchdog_passes(dog) >= 1; }));
  const auto start = Clock::now();
  EXPECT_EQ(stop_watchdog(dog), KillState::NotKilled);
  EXPECT_LT(Clock::now() - start, 1min) << "the stop waited for the limit";
  ::kill(child.pid, SIGKILL);
  wait_child(child.pid);
}

TEST(Watchdog, HugeLimitsDoNotOverflowIntoAnImmediateKill) {
  Child child = sleeper();
  Watchdog dog = spawn_watchdog(child.pid, std::chrono::milliseconds::max(), std::nullopt);
  ASSERT_TRUE(qm::testing::eventually([&] { return watchdog_passes(dog) >= 2; }));
  EXPECT_EQ(stop_watchdog(dog), KillState::NotKilled);
  EXPECT_EQ(::kill(child.pid, 0), 0);
  ::kill(child.pid, SIGKILL);
  wait_child(child.pid);

  Command c;
  c.program = "true";
  EXPECT_EQ(run_process(c, std::numeric_limits<std::uint64_t>::max(), false).status, 0);
}

}  // namespace
}  // namespace qm::os
