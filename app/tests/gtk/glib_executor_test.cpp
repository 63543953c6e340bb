// The executor on a real GLib main loop, with its clock replaced where the test
// must make several deadlines fall due at once.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/runtime/task.h"
#include "gtk/glib_executor.h"
#include "support/wait.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;

// Runs the default context until `done` holds; every wake-up of the loop comes
// from the executor itself.
template <class F>
void runUntil(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

TEST(GlibExecutor, TimersRunInDeadlineOrderAndTiesInPostOrderEvenWhenAllAreLate) {
  std::atomic<SteadyTime::rep> clock{0};
  auto exec = GlibExecutor::create([&] { return SteadyTime(SteadyTime::duration(clock.load())); });
  std::vector<std::string> ran;
  exec->postAfter(30ms, [&] { ran.push_back("c"); });
  exec->postAfter(10ms, [&] { ran.push_back("a1"); });
  exec->postAfter(20ms, [&] { ran.push_back("b"); });
  exec->postAfter(10ms, [&] { ran.push_back("a2"); });
  exec->postAfter(15ms, [&] { ran.push_back("cancelled"); }).cancel();
  // Nothing is due yet: iterations without blocking run nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(ran.empty());
  clock.store(SteadyTime::duration(std::chrono::hours(1)).count());
  exec->wake();
  runUntil([&] { return ran.size() == 4; });
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "b", "c"}));
}

TEST(GlibExecutor, PostsFromOtherThreadsWakeTheLoopAndRunOnItsThread) {
  auto exec = GlibExecutor::create();
  std::vector<int> ran;
  std::vector<std::thread::id> where;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i)
      exec->post([&, i] {
        ran.push_back(i);
        where.push_back(std::this_thread::get_id());
      });
  });
  runUntil([&] { return ran.size() == 50; });
  poster.join();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  for (auto id : where) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(GlibExecutor, AJobIsNeverRunInsideTheCallThatPostsIt) {
  auto exec = GlibExecutor::create();
  bool ran = false;
  exec->post([&] {
    bool inner = false;
    exec->post([&] { inner = ran = true; });
    EXPECT_FALSE(inner);
  });
  runUntil([&] { return ran; });
}

Task<int> sleepy(std::chrono::milliseconds d, int* effects) {
  const bool slept = co_await sleep(d);
  if (!slept) co_return -1;
  ++*effects;
  co_return 1;
}

TEST(GlibExecutor, TasksSleepOnTheLoopAndACancelledSleepReturnsAtOnce) {
  auto exec = GlibExecutor::create();
  int effects = 0;
  Task<int> quick = spawn(exec, sleepy(5ms, &effects));
  runUntil([&] { return quick.done(); });
  EXPECT_EQ(quick.result(), 1);

  Task<int> slow = spawn(exec, sleepy(std::chrono::hours(1), &effects));
  exec->post([&] { slow.cancel(); });
  runUntil([&] { return slow.done(); });
  EXPECT_EQ(slow.result(), -1);
  EXPECT_EQ(effects, 1);
}

}  // namespace
}  // namespace qm::desktop
