/*
 * Exercises a channel that holds one availability value and a version number, which goes up by one
 * when a publish changes the value. A waiter passes the version it last saw; the wait gives true
 * once the channel has moved past it and false when its time runs out. Where a wake-up is tested,
 * the wait is started on an async runner and the count of waiters is polled before publishing, so
 * that the wait is known to be registered.
 */
#include "state/availability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "support/async_test_support.h"
#include "support/wait.h"

namespace qm::state {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

TEST(AvailabilityChannel, PublishAnswersWhetherTheValueChanged) {
  struct Case {
    RepoAvailability first;
    RepoAvailability second;
    bool changed;
  };
  const Case cases[] = {
      {RepoAvailability::starting(), RepoAvailability::starting(), false},
      {RepoAvailability::starting(), RepoAvailability::ready(), true},
      {RepoAvailability::ready(), RepoAvailability::unavailable("gone"), true},
      {RepoAvailability::unavailable("gone"), RepoAvailability::unavailable("gone"), false},
      {RepoAvailability::unavailable("gone"), RepoAvailability::unavailable("moved"), true},
      {RepoAvailability::unavailable("gone"), RepoAvailability::starting(), true},
  };
  for (const auto& c : cases) {
    AvailabilityChannel ch(c.first);
    const auto v0 = ch.version();
    EXPECT_EQ(ch.publish(c.second), c.changed)
        << c.first.state_text() << " -> " << c.second.state_text();
    EXPECT_EQ(ch.version(), c.changed ? v0 + 1 : v0);
    EXPECT_EQ(ch.get().state_text(), c.second.state_text());
    // On no change the reason expected is the first one's, on a change the second's. "gone" to
    // "moved" counts as a change through its reason alone.
    EXPECT_EQ(ch.get().reason, c.changed ? c.second.reason : c.first.reason);
  }
}

TEST(AvailabilityChannel, EveryWaiterWakesOnOneChange) {
  testing::AsyncRunner runner;
  AvailabilityChannel ch(RepoAvailability::starting());
  const auto seen = ch.version();
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < 20; ++i) waits.push_back(runner.start(ch.wait_changed(seen, 1h)));
  // Published earlier, a late starter would return at once because its version is old, and the
  // test would pass without waking it.
  ASSERT_TRUE(testing::eventually([&] { return ch.waiting() == 20; }));
  ch.publish(RepoAvailability::ready());
  // Read with no polling: publish itself has to take the waiters off the count.
  EXPECT_EQ(ch.waiting(), 0u);
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
}

TEST(AvailabilityChannel, AnEqualValueWakesNobodyAndTheWaitRunsOut) {
  testing::AsyncRunner runner;
  AvailabilityChannel ch(RepoAvailability::unavailable("gone"));
  // The 300 ms must outlast the poll below; get() then blocks until they have passed.
  auto wait = runner.start(ch.wait_changed(ch.version(), 300ms));
  ASSERT_TRUE(testing::eventually([&] { return ch.waiting() == 1; }));
  EXPECT_FALSE(ch.publish(RepoAvailability::unavailable("gone")));
  EXPECT_FALSE(wait.get());
}

TEST(AvailabilityChannel, AWaitForAnOldVersionEndsAtOnce) {
  testing::AsyncRunner runner;
  AvailabilityChannel ch(RepoAvailability::starting());
  // Taken before the publish, so the change is already past when the wait starts and no later
  // publish will come to end it.
  const auto old = ch.version();
  ch.publish(RepoAvailability::ready());
  auto wait = runner.start(ch.wait_changed(old, 1h));
  ASSERT_EQ(wait.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(wait.get());
}

TEST(AvailabilityChannel, ACancelledWaitEndsWithoutWaitingForItsDeadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  testing::AsyncRunner runner;
  AvailabilityChannel ch(RepoAvailability::starting());
  auto started = std::chrono::steady_clock::now();
  runner.run([&]() -> awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
    // The operator resumes only when both sides have ended, so the one-hour wait must react to
    // being cancelled when the timer, index 1, wins.
    auto r = co_await (ch.wait_changed(ch.version(), 1h) || timer.async_wait(use_awaitable));
    EXPECT_EQ(r.index(), 1u);
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10min) << "it waited for its deadline";
  // The abandoned wait is gone: a later change still works for new waiters.
  EXPECT_EQ(ch.waiting(), 0u);
  auto wait = runner.start(ch.wait_changed(ch.version(), 1h));
  ASSERT_TRUE(testing::eventually([&] { return ch.waiting() == 1; }));
  ch.publish(RepoAvailability::ready());
  EXPECT_TRUE(wait.get());
}

}  // namespace
}  // namespace qm::state
