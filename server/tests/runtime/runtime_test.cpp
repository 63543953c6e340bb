#include "runtime/runtime.h"
#include "runtime/walk_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "runtime/log.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::runtime {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a coroutine on the runtime and waits for it (rethrowing its exception).
template <class T>
T run(Runtime& rt, asio::awaitable<T> task) {
  std::promise<T> result;
  asio::co_spawn(rt.io(), std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value(std::move(value));
    }
  });
  auto f = result.get_future();
  if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(Runtime, SpawnBlockingReturnsResultsToTheAwaitingCoroutine) {
  Runtime rt(1);
  rt.start();
  const auto loop_thread =
      run(rt, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());

  auto ids = run(rt, [&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto job_thread =
        co_await spawn_blocking(rt.blocking(), [] { return std::this_thread::get_id(); });
    co_return std::make_pair(job_thread, std::this_thread::get_id());
  }());
  EXPECT_NE(ids.first, loop_thread);   // the job left the event loop
  EXPECT_EQ(ids.second, loop_thread);  // and the coroutine came back to it

  // Move-only and non-default-constructible results.
  auto sum = run(rt, [&]() -> asio::awaitable<int> {
    auto p = co_await spawn_blocking(rt.blocking(), [] { return std::make_unique<int>(40); });
    auto n = co_await spawn_blocking(rt.blocking(), [] { return NoDefault(2); });
    co_return *p + n.value;
  }());
  EXPECT_EQ(sum, 42);

  // void jobs.
  std::atomic<bool> ran{false};
  run(rt, [&]() -> asio::awaitable<int> {
    co_await spawn_blocking(rt.blocking(), [&] { ran = true; });
    co_return 0;
  }());
  EXPECT_TRUE(ran.load());
}

TEST(Runtime, SpawnBlockingRethrowsTheJobsException) {
  Runtime rt(2);
  rt.start();
  auto text = run(rt, [&]() -> asio::awaitable<std::string> {
    try {
      co_await spawn_blocking(rt.blocking(),
                              []() -> int { throw std::invalid_argument("bad job"); });
    } catch (const std::invalid_argument& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return std::string("not thrown");
  }());
  EXPECT_EQ(text, "caught bad job");

  // The default pool is the current runtime's.
  EXPECT_EQ(Runtime::current(), &rt);
  auto v = run(
      rt, []() -> asio::awaitable<int> { co_return co_await spawn_blocking([] { return 7; }); }());
  EXPECT_EQ(v, 7);
}

TEST(Runtime, BlockingJobsDoNotStallTheEventLoop) {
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
  const bool job_running_at_tick = run(rt, [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, spawn_blocking(rt.blocking(), job), asio::detached);
    asio::steady_timer timer(ex, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return !job_ended.load();
  }());
  EXPECT_TRUE(job_running_at_tick);
  release.set_value();
}

// Captures what the process writes to standard output while alive.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    file_ = tmp_ / "out.txt";
    std::FILE* f = std::fopen(file_.c_str(), "w");
    ::dup2(::fileno(f), STDOUT_FILENO);
    std::fclose(f);
  }
  std::string finish() {
    logging::flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    return testing::read_file(file_);
  }

 private:
  testing::TempDir tmp_;
  std::filesystem::path file_;
  int saved_;
};

TEST(Runtime, AFailingTaskEndsOnlyItselfAndIsLogged) {
  StdoutCapture capture;
  logging::init(std::nullopt);
  {
    Runtime rt(1);
    rt.start();
    spawn_task(
        rt.io().get_executor(),
        []() -> asio::awaitable<void> {
          try {
            throw std::runtime_error("disk gone");
          } catch (...) {
            std::throw_with_nested(std::runtime_error("backup failed"));
          }
          co_return;
        }(),
        "daily backup");
    // A raw handler that throws does not take the worker down either.
    asio::post(rt.io(), [] { throw std::logic_error("handler blew up"); });
    auto v = run(rt, []() -> asio::awaitable<int> { co_return 5; }());
    EXPECT_EQ(v, 5);
  }
  const std::string out = capture.finish();
  EXPECT_NE(out.find("ERROR task daily backup failed: backup failed: disk gone"), std::string::npos)
      << out;
  EXPECT_NE(out.find("ERROR task handler failed: handler blew up"), std::string::npos) << out;
}

TEST(Runtime, DroppingItWaitsForRunningBlockingJobs) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    Runtime rt(1);
    rt.start();
    rt.blocking().post([&] {
      started = true;
      std::this_thread::sleep_for(100ms);  // still running when the runtime goes
      finished = true;
    });
    ASSERT_TRUE(qm::testing::eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished.load());
}

TEST(WalkThreads, DefaultTwoAndAtLeastOne) {
  EXPECT_EQ(walk_thread_count(), 2u);
  set_walk_thread_count(0);
  EXPECT_EQ(walk_thread_count(), 1u);
  set_walk_thread_count(6);
  EXPECT_EQ(walk_thread_count(), 6u);
  set_walk_thread_count(2);
}

}  // namespace
}  // namespace qm::runtime
