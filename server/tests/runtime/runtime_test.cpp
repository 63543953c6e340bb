/*
 * Checks that failures, aborts and shutdown stay contained in the runtime, mostly by reading the
 * log the process prints. The two logging tests redirect standard output to a temporary file, run
 * tasks inside a block, and read the file only after that block has destroyed the runtime. The
 * shutdown test holds a blocking job open across the destructor and looks at its flag right
 * afterwards. The last test covers the process-wide walk thread count and puts it back to 2.
 */
#include "runtime/runtime.h"
#include "runtime/walk_threads.h"
#include "support/async_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "runtime/log.h"
#include "runtime/task_handle.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::runtime {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Captures what the process writes to standard output while alive.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text still buffered from before the switch would otherwise be written into the capture file.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    file_ = tmp_ / "out.txt";
    std::FILE* f = std::fopen(file_.c_str(), "w");
    ::dup2(::fileno(f), STDOUT_FILENO);
    // Closes only the descriptor fopen made; standard output keeps the file open through its
    // duplicate.
    std::fclose(f);
  }
  // Call it once, before asserting on the text: this, not destruction, gives the process its
  // standard output back. Both flushes must come before the restore, or late lines would miss the
  // file.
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
            // Nests "disk gone" inside "backup failed"; the log must print both, outermost first,
            // joined by ": ".
            std::throw_with_nested(std::runtime_error("backup failed"));
          }
          // Never reached, but it makes the lambda a coroutine; without it the throw would happen
          // at the call, before spawn_task.
          co_return;
        }(),
        "daily backup");
    // A raw handler that throws does not take the worker down either.
    asio::post(rt.io(), [] { throw std::logic_error("handler blew up"); });
    auto v = testing::run_on(rt.io(), []() -> asio::awaitable<int> { co_return 5; }());
    EXPECT_EQ(v, 5);
  }
  const std::string out = capture.finish();
  EXPECT_NE(out.find("ERROR task daily backup failed: backup failed: disk gone"), std::string::npos)
      << out;
  EXPECT_NE(out.find("ERROR task handler failed: handler blew up"), std::string::npos) << out;
}

// An aborted task unwinds with operation_aborted and is no failure; the same
// error in a task nobody aborted is logged like any other.
TEST(Runtime, OnlyAnAbortedTasksAbortIsNotLogged) {
  StdoutCapture capture;
  logging::init(std::nullopt);
  {
    Runtime rt(1);
    rt.start();
    auto ex = rt.io().get_executor();
    TaskHandle sleeper = spawn_task(
        ex,
        []() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 1h);
          co_await t.async_wait(asio::use_awaitable);
        }(),
        "sleeper");
    TaskHandle unasked = spawn_task(
        ex,
        []() -> asio::awaitable<void> {
          throw boost::system::system_error(asio::error::operation_aborted);
          co_return;
        }(),
        "unasked");
    sleeper.abort();
    EXPECT_TRUE(qm::testing::eventually([&] { return sleeper.finished() && unasked.finished(); }));
  }
  const std::string out = capture.finish();
  EXPECT_EQ(out.find("task sleeper"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR task unasked failed: "), std::string::npos) << out;
}

TEST(Runtime, DroppingItWaitsForRunningBlockingJobs) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::promise<void> release;
  // Declared outside the block so that it outlives the runtime and can be joined after the drop.
  std::thread releaser;
  {
    Runtime rt(1);
    rt.start();
    rt.blocking().post([&, released = release.get_future().share()] {
      started = true;
      released.wait();  // still running when the runtime goes
      finished = true;
    });
    ASSERT_TRUE(qm::testing::eventually([&] { return started.load(); }));
    // Released only once the drop has stopped the event loop, the first step of
    // the destructor; the wait for blocking jobs comes after it.
    releaser = std::thread([&] {
      qm::testing::eventually([&] { return rt.io().stopped(); });
      // Comes after the last use of rt here; until then the blocked job keeps the destructor from
      // finishing.
      release.set_value();
    });
  }
  // Read without polling, so it holds only if the destructor waited for the job.
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(WalkThreads, DefaultTwoAndAtLeastOne) {
  EXPECT_EQ(walk_thread_count(), 2u);
  // Zero is raised to 1.
  set_walk_thread_count(0);
  EXPECT_EQ(walk_thread_count(), 1u);
  set_walk_thread_count(6);
  EXPECT_EQ(walk_thread_count(), 6u);
  set_walk_thread_count(2);
}

}  // namespace
}  // namespace qm::runtime
