#include "runtime/blocking.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "support/async_test_support.h"
#include "support/wait.h"

namespace qm::runtime {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(RunBlocking, ResultsComeBackToTheAwaitingCoroutine) {
  Runtime rt(1);
  rt.start();
  const auto loop_thread = testing::run_on(rt.io(), []() -> asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());

  auto ids = testing::run_on(rt.io(),
                             [&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
                               auto job = [] { return std::this_thread::get_id(); };
                               auto job_thread = co_await run_blocking(rt.blocking(), job);
                               co_return std::make_pair(job_thread, std::this_thread::get_id());
                             }());
  EXPECT_NE(ids.first, loop_thread);   // the job left the event loop
  EXPECT_EQ(ids.second, loop_thread);  // and the coroutine came back to it

  // Move-only and non-default-constructible results.
  auto sum = testing::run_on(rt.io(), [&]() -> asio::awaitable<int> {
    auto make_pointer = [] { return std::make_unique<int>(40); };
    auto make_value = [] { return NoDefault(2); };
    auto p = co_await run_blocking(rt.blocking(), make_pointer);
    auto n = co_await run_blocking(rt.blocking(), make_value);
    co_return *p + n.value;
  }());
  EXPECT_EQ(sum, 42);

  // void jobs.
  std::atomic<bool> ran{false};
  testing::run_on(rt.io(), [&]() -> asio::awaitable<int> {
    auto job = [&] { ran = true; };
    co_await run_blocking(rt.blocking(), job);
    co_return 0;
  }());
  EXPECT_TRUE(ran.load());

  // The default pool is the current runtime's.
  EXPECT_EQ(Runtime::current(), &rt);
  auto v = testing::run_on(rt.io(), []() -> asio::awaitable<int> {
    auto job = [] { return 7; };
    co_return co_await run_blocking(job);
  }());
  EXPECT_EQ(v, 7);
}

std::exception_ptr add_context(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::make_exception_ptr(std::runtime_error(std::string("mapped: ") + e.what()));
  }
}

TEST(RunBlocking, AJobsExceptionIsRethrownAsItIsOrMapped) {
  Runtime rt(2);
  rt.start();
  struct Case {
    const char* what;
    BlockingOptions options;
    std::string caught;
  };
  const Case cases[] = {
      {"no mapping", {}, "invalid_argument: bad job"},
      {"mapped", {.map_error = &add_context}, "runtime_error: mapped: bad job"},
  };
  for (const auto& c : cases) {
    auto text = testing::run_on(rt.io(), [&]() -> asio::awaitable<std::string> {
      auto job = []() -> int { throw std::invalid_argument("bad job"); };
      try {
        co_await run_blocking(rt.blocking(), job, c.options);
      } catch (const std::invalid_argument& e) {
        co_return std::string("invalid_argument: ") + e.what();
      } catch (const std::runtime_error& e) {
        co_return std::string("runtime_error: ") + e.what();
      }
      co_return std::string("not thrown");
    }());
    EXPECT_EQ(text, c.caught) << c.what;
  }
}

TEST(RunBlocking, BlockingJobsDoNotStallTheEventLoop) {
  std::atomic<bool> job_ended{false};  // outlives the runtime, which waits for the job
  Runtime rt(1);
  rt.start();
  std::promise<void> release;
  auto released = release.get_future().share();
  // A job that runs until released (or a minute has passed) while a timer on
  // the single loop thread fires: had the job held the loop, the timer could
  // fire only after the job's end.
  auto job = [released, &job_ended] {
    released.wait_for(std::chrono::minutes(1));
    job_ended = true;
  };
  const bool job_running_at_tick = testing::run_on(rt.io(), [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, run_blocking(rt.blocking(), job), asio::detached);
    asio::steady_timer timer(ex, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return !job_ended.load();
  }());
  EXPECT_TRUE(job_running_at_tick);
  release.set_value();
}

TEST(RunBlocking, TheJobGetsAFlagOfItsOwnOnlyWhenAskedAndThreadsAreLeftClean) {
  Runtime rt(2);
  rt.start();
  struct Seen {
    bool has_flag;
    bool flag_set;
  };
  for (bool own : {true, false}) {
    // The job also sets the bulk flag and "forgets" it: the next job must not see it.
    auto job = [] {
      auto flag = current_cancel_flag();
      set_bulk_flag(true);
      return Seen{flag.has_value(), flag && flag->is_set()};
    };
    auto seen = testing::run_on(rt.io(), [&]() -> asio::awaitable<Seen> {
      BlockingOptions options{.own_cancel_flag = own};
      co_return co_await run_blocking(rt.blocking(), job, options);
    }());
    EXPECT_EQ(seen.has_flag, own);
    EXPECT_FALSE(seen.flag_set);
  }
  // Every pool thread is back to an empty slot and a clear bulk flag.
  std::vector<std::future<bool>> checks;
  for (int i = 0; i < 8; ++i) {
    auto p = std::make_shared<std::promise<bool>>();
    checks.push_back(p->get_future());
    rt.blocking().post([p] { p->set_value(!current_cancel_flag().has_value() && !bulk_flag()); });
  }
  for (auto& c : checks) EXPECT_TRUE(c.get());
}

TEST(RunBlocking, CountsTheJobFromHandOverUntilItsBodyEnds) {
  Runtime rt(2);
  rt.start();
  std::atomic<std::uint64_t> inflight{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto job = [gate] { gate.wait(); };
  auto done = asio::co_spawn(rt.io(), run_blocking(rt.blocking(), job, {.inflight = &inflight}),
                             asio::use_future);
  ASSERT_TRUE(qm::testing::eventually([&] { return inflight.load() == 1; }));
  release.set_value();
  done.get();
  EXPECT_EQ(inflight.load(), 0u);

  // A job that throws is uncounted too.
  auto failing = []() -> int { throw std::runtime_error("no"); };
  auto failed = asio::co_spawn(
      rt.io(), run_blocking(rt.blocking(), failing, {.inflight = &inflight}), asio::use_future);
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_EQ(inflight.load(), 0u);
}

// The await is cancelled (terminal, as the HTTP frame and `||` do) while the job
// is blocked; the job notes whether it finds its own flag set once released.
TEST(RunBlocking, ACancelledAwaitLeavesAtOnceOrWaitsForTheJob) {
  struct Case {
    bool leave;
    bool own_flag;
  };
  const Case cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "leave=" << c.leave << " own_flag=" << c.own_flag);
    Runtime rt(1);
    rt.start();
    std::atomic<std::uint64_t> inflight{0};
    std::promise<void> started;
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::promise<bool> job_saw_flag_set;
    auto job = [&started, &job_saw_flag_set, gate] {
      started.set_value();
      gate.wait();
      job_saw_flag_set.set_value(request_cancelled());
      return 7;
    };
    const BlockingOptions options{
        .own_cancel_flag = c.own_flag, .inflight = &inflight, .leave_when_cancelled = c.leave};
    asio::cancellation_signal cancel;
    auto done = asio::co_spawn(rt.io(), run_blocking(rt.blocking(), job, options),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    started.get_future().get();
    // The signal belongs to the loop thread; the emit has run once `emitted` is ready.
    std::promise<void> emitted;
    asio::post(rt.io(), [&] {
      cancel.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().get();

    if (c.leave) {
      // Ended while the job is still blocked; the job stays counted.
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      try {
        done.get();
        ADD_FAILURE() << "the await returned the job's value";
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
      }
      EXPECT_EQ(inflight.load(), 1u);
      release.set_value();
    } else {
      release.set_value();
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(done.get(), 7) << "the await waited for the job";
    }
    EXPECT_EQ(job_saw_flag_set.get_future().get(), c.own_flag);
    EXPECT_TRUE(qm::testing::eventually([&] { return inflight.load() == 0; }));
  }
}

}  // namespace
}  // namespace qm::runtime
