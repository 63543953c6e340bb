#include "events/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "support/async_test_support.h"
#include "support/wait.h"

namespace qm::events {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

ChangeEvent indexed(std::int64_t n) { return ChangeEvent::Indexed{"repo", n, n, n, false}; }

std::int64_t generation_of(const Receiver::Result& r) {
  return std::get<ChangeEvent::Indexed>(std::get<ChangeEvent>(r).value).generation;
}

TEST(EventChannel, WithoutReceiversEventsAreDroppedAndNotSeenByLaterSubscribers) {
  auto [tx, first] = channel();
  { auto drop = std::move(first); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(ChangeEvent::ReposChanged{}));
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(tx.send(ChangeEvent::WorkstreamsChanged{}));
  auto r = rx.try_recv();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(
      std::holds_alternative<ChangeEvent::WorkstreamsChanged>(std::get<ChangeEvent>(*r).value));
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(EventChannel, AReceiverThatFellBehindIsToldHowManyItMissedThenGetsTheRestInOrder) {
  auto [tx, unused] = channel();
  auto slow = tx.subscribe();
  for (int i = 0; i < 300; ++i) tx.send(indexed(i));
  auto lag = slow.try_recv();
  ASSERT_TRUE(lag.has_value());
  ASSERT_TRUE(std::holds_alternative<Receiver::Lagged>(*lag));
  EXPECT_EQ(std::get<Receiver::Lagged>(*lag).missed, 44u);
  for (int i = 44; i < 300; ++i) {
    auto r = slow.try_recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(generation_of(*r), i);
  }
  EXPECT_FALSE(slow.try_recv().has_value());
  // The receiver that kept up with nothing read is behind as well, by the same count.
  auto lag2 = unused.try_recv();
  ASSERT_TRUE(lag2.has_value());
  EXPECT_EQ(std::get<Receiver::Lagged>(*lag2).missed, 44u);
}

TEST(EventChannel, AWaitingReceiverWakesForEventsSentFromOtherThreads) {
  testing::AsyncRunner runner;
  auto [tx, rx] = channel();
  // The receiver is a parameter, not a capture: the closure is gone before the
  // coroutine runs, its frame is not.
  std::atomic<int> received{0};
  auto got = runner.start(
      [](Receiver& receiver, std::atomic<int>& count) -> awaitable<std::vector<std::int64_t>> {
        std::vector<std::int64_t> seen;
        while (seen.size() < 100) {
          auto r = co_await receiver.recv();
          seen.push_back(generation_of(r));
          ++count;
        }
        co_return seen;
      }(rx, received));
  // Every tenth event goes out once the receiver has taken all before it, so
  // some find it waiting and the rest queue up behind each other.
  // An init-capture, since clang 14 cannot capture a structured binding.
  std::thread sender([&tx = tx, &received] {
    for (int i = 0; i < 100; ++i) {
      if (i % 10 == 0 && !testing::eventually([&] { return received.load() == i; })) return;
      tx.send(indexed(i));
    }
  });
  sender.join();
  ASSERT_EQ(got.wait_for(testing::kPatience), std::future_status::ready);
  auto seen = got.get();
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(seen[i], static_cast<std::int64_t>(i));
}

TEST(EventChannel, ReceiversLearnThatTheChannelClosedWhenEverySenderIsGone) {
  // One thread: once it has caught up, the receive started below is waiting.
  testing::AsyncRunner runner(1);
  auto pair = channel();
  Receiver rx = std::move(pair.second);
  auto waiting = runner.start(rx.recv());
  runner.catch_up();
  { Sender copy = pair.first; }
  auto probe = pair.first.subscribe();
  EXPECT_FALSE(probe.try_recv().has_value()) << "a copy's end must not close";
  runner.catch_up();
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "a copy's end must not close";
  { auto last = std::move(pair.first); }
  ASSERT_EQ(waiting.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<Receiver::Closed>(waiting.get()));
}

TEST(EventChannel, ACancelledReceiveLeavesTheReceiverUsable) {
  using namespace boost::asio::experimental::awaitable_operators;
  testing::AsyncRunner runner;
  auto [tx, rx] = channel();
  // A parameter, as above: a coroutine keeps no copy of its closure's captures.
  runner.run([](Receiver& receiver) -> awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 30ms);
    auto r = co_await (receiver.recv() || t.async_wait(boost::asio::use_awaitable));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r)) << "the timer must win";
  }(rx));
  tx.send(indexed(7));
  auto r = runner.run(rx.recv());
  EXPECT_EQ(generation_of(r), 7);
}

}  // namespace
}  // namespace qm::events
