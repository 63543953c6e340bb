// TaskSet on a real multi-threaded runtime: the three ends, the tag that comes
// back with each, and the abort of every member when the set goes.
#include "runtime/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <stdexcept>
#include <string>

#include "runtime/wake_up.h"
#include "support/async_test_support.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Counts the members whose frames have unwound.
struct Unwound {
  // A reference, because the count is read after the frame holding the guard is gone.
  std::atomic<int>& count;
  ~Unwound() { ++count; }
};

awaitable<void> returns_after(WakeUp& go) { co_await go.wait(); }

awaitable<void> throws_after(WakeUp& go) {
  co_await go.wait();
  throw std::runtime_error("poller blew up");
}

// The guard lives in the coroutine frame, so an abort during the wait still raises unwound, while
// reached_end is set only if the timer wait returns normally.
awaitable<void> waits_an_hour(std::atomic<bool>& started, std::atomic<int>& unwound,
                              std::atomic<bool>& reached_end) {
  Unwound guard{unwound};
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
  // Set once the guard exists; a member aborted before this point might never be counted.
  started = true;
  co_await t.async_wait(boost::asio::use_awaitable);
  reached_end = true;
}

TEST(TaskSet, ReportsEachEndWithItsTagAndLogsNoPanic) {
  testing::AsyncRunner runner(4);
  auto ex = runner.io().get_executor();
  testing::LogCapture log;
  // Declared before the set, so they outlive the members that hold references to them.
  WakeUp go_normal, go_panic;
  std::atomic<bool> started{false}, reached_end{false};
  std::atomic<int> unwound{0};

  TaskSet<std::string> set;
  set.spawn(ex, "normal", returns_after(go_normal));
  set.spawn(ex, "panic", throws_after(go_panic));
  set.spawn(ex, "aborted", waits_an_hour(started, unwound, reached_end));
  EXPECT_EQ(set.size(), 3u);
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  EXPECT_FALSE(set.try_join_next().has_value()) << "nothing has ended yet";

  // Each end in turn, so the order of the reports is known.
  std::map<std::string, JoinedTask<std::string>> ends;
  // Joins one member and files its report by tag. emplace ignores a repeated tag, so the later
  // size of 3 proves three different members reported.
  auto next = [&] {
    auto joined = runner.run(set.join_next());
    EXPECT_TRUE(joined.has_value());
    if (joined) ends.emplace(joined->tag, *joined);
  };
  go_panic.notify();
  next();
  go_normal.notify();
  next();
  // The other two are already joined, so this can end only "aborted".
  set.abort_all();
  next();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(runner.run(set.join_next()).has_value()) << "an empty set does not wait";

  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends.at("normal").end, TaskEnd::Normal);
  EXPECT_FALSE(ends.at("normal").panic);
  EXPECT_EQ(ends.at("panic").end, TaskEnd::Panicked);
  ASSERT_TRUE(ends.at("panic").panic);
  // Rethrowing shows that the reported pointer carries the member's own exception type.
  EXPECT_THROW(std::rethrow_exception(ends.at("panic").panic), std::runtime_error);
  // An abort is told from a panic twice over: by its end value and by the null exception pointer.
  EXPECT_EQ(ends.at("aborted").end, TaskEnd::NoResult);
  EXPECT_FALSE(ends.at("aborted").panic);
  // One, not three: only waits_an_hour holds a guard.
  EXPECT_EQ(unwound.load(), 1);
  EXPECT_FALSE(reached_end.load());
  EXPECT_EQ(log.text().find("poller blew up"), std::string::npos)
      << "a panic is the set's to report";
}

TEST(TaskSet, JoinNextWaitsForAMemberThatEndsLater) {
  testing::AsyncRunner runner(4);
  TaskSet<int> set;
  WakeUp go;
  set.spawn(runner.io().get_executor(), 7, returns_after(go));
  auto joined = runner.start(set.join_next());
  // The member now sits in its wait, so the timeout below shows join_next pending on a live
  // member, not on one yet to start.
  ASSERT_TRUE(testing::eventually([&] { return go.waiting() == 1; }));
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);
  go.notify();
  ASSERT_EQ(joined.wait_for(testing::kPatience), std::future_status::ready);
  auto end = joined.get();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->tag, 7);
  EXPECT_EQ(end->end, TaskEnd::Normal);
}

TEST(TaskSet, DroppingTheSetAbortsEveryMember) {
  testing::AsyncRunner runner(4);
  // These flags and counters sit outside the block because members may still be unwinding, and
  // writing to them, after the set is gone.
  std::atomic<bool> started[3] = {false, false, false};
  std::atomic<bool> reached_end{false};
  std::atomic<int> unwound{0};
  {
    TaskSet<int> set;
    for (int i = 0; i < 3; ++i) {
      set.spawn(runner.io().get_executor(), i, waits_an_hour(started[i], unwound, reached_end));
    }
    // All three must hold their guards before the drop, or the count could stop short of 3.
    ASSERT_TRUE(testing::eventually([&] { return started[0] && started[1] && started[2]; }));
  }
  // Polled, since the members unwind on the runner's threads and may finish after the set's
  // destructor returns.
  EXPECT_TRUE(testing::eventually([&] { return unwound.load() == 3; }));
  EXPECT_FALSE(reached_end.load());
}

}  // namespace
}  // namespace qm::runtime
