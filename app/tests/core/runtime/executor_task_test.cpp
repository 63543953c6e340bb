// The manual executor's virtual clock, tasks on it (sleep, cancel, callbacks
// from other threads, worker jobs, awaiting tasks) and published values.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/runtime/executor.h"
#include "core/runtime/published.h"
#include "core/runtime/task.h"
#include "support/wait.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::eventually;

TEST(ManualExecutor, TimersRunInDeadlineOrderAndTiesInPostOrder) {
  auto exec = ManualExecutor::create();
  std::vector<std::string> ran;
  struct Case {
    std::chrono::milliseconds delay;
    const char* name;
  };
  const Case cases[] = {{30ms, "c"},  {10ms, "a1"},  {20ms, "b"},
                        {10ms, "a2"}, {0ms, "zero"}, {20ms, "b2"}};
  // The handle postAfter returns is dropped here and the jobs still run, so only an explicit
  // cancel stops a timer.
  for (const auto& c : cases)
    exec->postAfter(c.delay, [&ran, name = c.name] { ran.push_back(name); });
  auto cancelled = exec->postAfter(15ms, [&ran] { ran.push_back("cancelled"); });
  cancelled.cancel();

  EXPECT_TRUE(ran.empty()) << "nothing runs inside postAfter";
  // Runs what is due without moving the clock, so only the 0ms job goes.
  exec->runReady();
  EXPECT_EQ(ran, std::vector<std::string>{"zero"});
  exec->advance(1h);
  EXPECT_EQ(ran, (std::vector<std::string>{"zero", "a1", "a2", "b", "b2", "c"}));
}

// The clock stops at each deadline on its way through an advance. The first job sees 10ms although
// the advance is 12ms, so the timer it sets falls due at 10 + 5 = 15ms, not 17ms. The next
// advances reach 14ms and then 15ms.
TEST(ManualExecutor, ATimerSeesItsOwnDeadlineAndJobsAreNeverRunInline) {
  auto exec = ManualExecutor::create();
  const SteadyTime start = exec->now();
  std::vector<std::chrono::milliseconds> seen;
  bool inner = false;
  exec->postAfter(10ms, [&] {
    seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(exec->now() - start));
    // Posted from inside a job: runs after this job, within the same advance.
    exec->post([&] { inner = true; });
    EXPECT_FALSE(inner);
    exec->postAfter(5ms, [&] {
      seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(exec->now() - start));
    });
  });
  exec->advance(12ms);
  EXPECT_TRUE(inner);
  EXPECT_EQ(seen, std::vector<std::chrono::milliseconds>{10ms});
  exec->advance(2ms);
  EXPECT_EQ(seen, std::vector<std::chrono::milliseconds>{10ms}) << "not before its deadline";
  exec->advance(1ms);
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{10ms, 15ms}));
}

TEST(ManualExecutor, JobsPostedFromOtherThreadsRunOnTheTestThreadInOrder) {
  auto exec = ManualExecutor::create();
  std::vector<int> ran;
  std::vector<std::thread::id> where;
  // The vectors need no lock: the poster thread only queues jobs, and they run on the test thread
  // after the join.
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      exec->post([&, i] {
        ran.push_back(i);
        where.push_back(std::this_thread::get_id());
      });
    }
  });
  poster.join();
  exec->runReady();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  for (auto id : where) EXPECT_EQ(id, std::this_thread::get_id());
}

// --- tasks ---

Task<int> sleepThenAdd(std::chrono::milliseconds d, int* effects) {
  // The sleep gives false when it was cancelled, so -1 marks a body that was woken early and 42
  // one that slept its full time.
  const bool slept = co_await sleep(d);
  if (!slept) co_return -1;
  ++*effects;
  co_return 42;
}

// Spawning only queues the first step. The sleep starts counting when runReady takes that step, at
// time zero, hence the wake at exactly 100ms.
TEST(Task, StartsOnlyWhenItsFirstStepIsRunAndSleepsOnTheVirtualClock) {
  auto exec = ManualExecutor::create();
  int effects = 0;
  Task<int> t = spawn(exec, sleepThenAdd(100ms, &effects));
  EXPECT_FALSE(t.done());
  exec->runReady();
  exec->advance(99ms);
  EXPECT_FALSE(t.done());
  exec->advance(1ms);
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result(), 42);
  EXPECT_EQ(effects, 1);
}

// The body does resume after the cancel, with false from the sleep, and so ends with its own -1.
TEST(Task, ACancelledSleepReturnsAtOnceAndTheTaskEndsWithoutSideEffects) {
  auto exec = ManualExecutor::create();
  int effects = 0;
  Task<int> t = spawn(exec, sleepThenAdd(1h, &effects));
  exec->runReady();
  t.cancel();
  exec->runReady();  // no time passes
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result(), -1);
  exec->advance(2h);
  EXPECT_EQ(effects, 0);
  // runReady returns how many jobs it ran.
  EXPECT_EQ(exec->runReady(), 0u) << "the sleep's timer went with the cancel";
}

// Here the result is empty rather than -1, because the body never got as far as its sleep. The
// task still counts as done.
TEST(Task, ATaskCancelledBeforeItsFirstStepNeverRuns) {
  auto exec = ManualExecutor::create();
  int effects = 0;
  Task<int> t = spawn(exec, sleepThenAdd(0ms, &effects));
  t.cancel();
  exec->advance(1s);
  EXPECT_TRUE(t.done());
  EXPECT_EQ(t.result(), std::nullopt);
  EXPECT_EQ(effects, 0);
}

struct Controller {
  int touched = 0;
  void touch() { ++touched; }
};

// The weak pointer is taken by value so that the coroutine keeps its own copy across the sleep. It
// is locked only after waking, so the controller is held no longer than the call.
Task<void> pokeLater(std::weak_ptr<Controller> weak, int* attempts) {
  const bool slept = co_await sleep(1s);
  if (!slept) co_return;
  ++*attempts;
  if (auto c = weak.lock()) c->touch();
}

// Detaching lets the task go on without a handle. The controller dies at 500ms, the sleep ends at
// 1s, and attempts shows that the body got past it and found the pointer expired.
TEST(Task, ATaskWhoseControllerDiedWhileItSleptNeverTouchesIt) {
  auto exec = ManualExecutor::create();
  auto controller = std::make_shared<Controller>();
  std::weak_ptr<Controller> watch = controller;
  int attempts = 0;
  spawn(exec, pokeLater(controller, &attempts)).detach();
  exec->advance(500ms);
  controller.reset();
  EXPECT_TRUE(watch.expired()) << "the task held no strong reference";
  exec->advance(1s);
  EXPECT_EQ(attempts, 1) << "the task did wake";
}

// The task is a member, so destroying the owner destroys it too. The counter lives in the test and
// outlives both, which lets the test look for a late write.
struct OwningController {
  Task<void> task;
  int* touched;
};

Task<void> touchAfterSleep(int* touched) {
  const bool slept = co_await sleep(1s);
  if (slept) ++*touched;
}

TEST(Task, ADestroyedTaskNeverResumes) {
  auto exec = ManualExecutor::create();
  int touched = 0;
  auto owner = std::make_unique<OwningController>();
  owner->touched = &touched;
  owner->task = spawn(exec, touchAfterSleep(&touched));
  exec->advance(100ms);
  owner.reset();  // the task goes with its controller, mid-sleep
  exec->advance(1h);
  EXPECT_EQ(touched, 0);
}

// The completion is copied into the new thread and called there. Only the part after the co_await
// runs on the executor, so resumes needs no lock.
Task<int> awaitCallbackFrom(std::thread* worker, std::thread::id* resumedOn, int* resumes) {
  auto begin = [worker](Completion<int> done) { *worker = std::thread([done] { done(7); }); };
  const std::optional<int> got = co_await callback<int>(begin);
  ++*resumes;
  *resumedOn = std::this_thread::get_id();
  co_return got.value_or(-1);
}

TEST(Task, ACallbackCompletedOnAnotherThreadResumesTheTaskOnItsExecutor) {
  auto exec = ManualExecutor::create();
  std::thread worker;
  std::thread::id resumedOn;
  int resumes = 0;
  Task<int> t = spawn(exec, awaitCallbackFrom(&worker, &resumedOn, &resumes));
  // The answer comes in real time from another thread, and the resumption waits in the executor
  // until someone runs it, so each poll calls runReady.
  ASSERT_TRUE(eventually([&] {
    exec->runReady();
    return t.done();
  }));
  worker.join();
  EXPECT_EQ(t.result(), 7);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_EQ(resumes, 1);
}

// Parks the completion with the test, which then decides whether it is called, called late or
// dropped. An empty answer turns into -1.
Task<int> awaitHeldCallback(std::optional<Completion<int>>* held, int* resumes) {
  auto begin = [held](Completion<int> done) { held->emplace(done); };
  const std::optional<int> got = co_await callback<int>(begin);
  ++*resumes;
  co_return got.value_or(-1);
}

// The cancel itself resumes the await with nothing, which uses up its one resumption. The later
// call with 5 and the drop of the completion then change neither the count nor the result.
TEST(Task, ACallbackCompletedAfterTheCancelNeverResumesTheTaskAgain) {
  auto exec = ManualExecutor::create();
  std::optional<Completion<int>> held;
  int resumes = 0;
  Task<int> t = spawn(exec, awaitHeldCallback(&held, &resumes));
  exec->runReady();
  ASSERT_TRUE(held.has_value());
  t.cancel();
  exec->runReady();
  EXPECT_TRUE(t.done());
  EXPECT_EQ(t.result(), -1);
  std::thread late([&] { (*held)(5); });
  late.join();
  held.reset();
  exec->runReady();
  EXPECT_EQ(resumes, 1);
  EXPECT_EQ(t.result(), -1);
}

// Resetting held destroys the completion without a call; the await ends empty instead of leaving
// the task hanging.
TEST(Task, ACallbackDroppedUncalledResumesTheTaskWithNothing) {
  auto exec = ManualExecutor::create();
  std::optional<Completion<int>> held;
  int resumes = 0;
  Task<int> t = spawn(exec, awaitHeldCallback(&held, &resumes));
  exec->runReady();
  held.reset();
  exec->runReady();
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result(), -1);
}

// A default thread id stands for no thread, so the caller can tell a job that gave no answer from
// one that ran.
Task<std::thread::id> workOnWorker(std::thread::id* resumedOn) {
  auto job = [] { return std::this_thread::get_id(); };
  const std::optional<std::thread::id> worker = co_await onWorker(job);
  *resumedOn = std::this_thread::get_id();
  co_return worker.value_or(std::thread::id());
}

TEST(Task, AWorkerJobRunsOnAnotherThreadAndTheTaskResumesOnItsExecutor) {
  auto exec = ManualExecutor::create();
  std::thread::id resumedOn;
  Task<std::thread::id> t = spawn(exec, workOnWorker(&resumedOn));
  ASSERT_TRUE(eventually([&] {
    exec->runReady();
    return t.done();
  }));
  ASSERT_TRUE(t.result().has_value());
  EXPECT_NE(*t.result(), std::this_thread::get_id());
  EXPECT_NE(*t.result(), std::thread::id());
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

Task<int> child(int value, std::chrono::milliseconds d) {
  const bool slept = co_await sleep(d);
  co_return slept ? value : -1;
}

// The three outcomes stay apart: a finished child gives 20 + 1 = 21, a child that returned its own
// -1 would give 0, and an await that came back empty gives -100.
Task<int> parentOf(std::chrono::milliseconds d, int* after) {
  Task<int> c = child(20, d);
  const std::optional<int> got = co_await c;
  ++*after;
  co_return got ? *got + 1 : -100;
}

// The child is never spawned by itself; awaiting it runs it on the parent's virtual clock, so 50ms
// of advance ends both.
TEST(Task, AwaitingAnotherTaskGivesItsResultOnceItEnds) {
  auto exec = ManualExecutor::create();
  int after = 0;
  Task<int> t = spawn(exec, parentOf(50ms, &after));
  exec->advance(49ms);
  EXPECT_FALSE(t.done());
  exec->advance(1ms);
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result(), 21);
  EXPECT_EQ(after, 1);
}

// The parent resumes once with an empty value, not with the child's -1, hence -100. The empty
// queue and the two-hour advance show that the child's timer left nothing behind.
TEST(Task, CancellingTheAwaitingTaskCancelsTheOneItAwaits) {
  auto exec = ManualExecutor::create();
  int after = 0;
  Task<int> t = spawn(exec, parentOf(1h, &after));
  exec->advance(1ms);
  t.cancel();
  exec->runReady();
  ASSERT_TRUE(t.done());
  EXPECT_EQ(t.result(), -100);
  EXPECT_EQ(exec->runReady(), 0u);
  exec->advance(2h);
  EXPECT_EQ(after, 1);
}

Task<void> throwAfterSleep() {
  const bool slept = co_await sleep(1ms);
  if (slept) throw std::runtime_error("boom");
}

// The exception does not escape from advance. It is kept with the finished task and thrown when
// result is called.
TEST(Task, WhatABodyThrowsReachesTheOneWhoAsksForItsResult) {
  auto exec = ManualExecutor::create();
  Task<void> t = spawn(exec, throwAfterSleep());
  exec->advance(1ms);
  ASSERT_TRUE(t.done());
  EXPECT_THROW((void)t.result(), std::runtime_error);
}

// --- published values ---

TEST(Published, ASubscriberGetsTheCurrentValueThenEveryAssignmentAfterTheSetterReturned) {
  // Each delivery carries the value as it was when queued, not the latest one: the first is still
  // 1 although get already gives 2.
  auto exec = ManualExecutor::create();
  Published<int> value(exec, 1);
  std::vector<int> seen;
  Subscription sub = value.subscribe([&](const int& v) { seen.push_back(v); });
  EXPECT_TRUE(seen.empty()) << "delivered later, not inside subscribe";
  value.set(2);
  value.set(2);
  EXPECT_TRUE(seen.empty()) << "delivered after the setter returned";
  EXPECT_EQ(value.get(), 2);
  exec->runReady();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2})) << "equal values are delivered too";

  // The 3 is already queued when the cancel comes, and it is still not delivered.
  value.set(3);
  sub.cancel();
  exec->runReady();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2}))
      << "a cancelled subscription drops what was on its way";
}

// Subscribing captures the value of that moment: the first subscriber starts at "b" and never sees
// "a". The second joins after "c" was set and gets it once, as its starting value.
TEST(Published, ALateSubscriberStartsFromTheCurrentValue) {
  auto exec = ManualExecutor::create();
  Published<std::string> value(exec, "a");
  value.set("b");
  std::vector<std::string> first, second;
  Subscription s1 = value.subscribe([&](const std::string& v) { first.push_back(v); });
  value.set("c");
  Subscription s2 = value.subscribe([&](const std::string& v) { second.push_back(v); });
  exec->runReady();
  EXPECT_EQ(first, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(second, (std::vector<std::string>{"c"}));
}

}  // namespace
}  // namespace qm::desktop
