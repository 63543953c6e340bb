#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/wait.h"

namespace qm::runtime {
namespace {
using namespace std::chrono_literals;

// A gate jobs wait on until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_for_waiters(int n, std::chrono::milliseconds limit = qm::testing::kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

using qm::testing::eventually;

TEST(BlockingPool, MakesThreadsOnDemandUpToTheCap) {
  BlockingPool pool(4, 10s);
  EXPECT_EQ(pool.thread_count(), 0u);  // nothing made before the first job
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    pool.post([&] {
      gate.wait();
      ++done;
    });
  }
  // Four run at once; the other two wait in the queue for a free thread (the
  // pool makes its threads as jobs are posted, so the count is final here).
  EXPECT_EQ(pool.thread_count(), 4u);
  ASSERT_TRUE(gate.wait_for_waiters(4));
  EXPECT_EQ(gate.waiting(), 4);
  EXPECT_EQ(pool.thread_count(), 4u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return done == 6; }));
  EXPECT_EQ(pool.thread_count(), 4u);
}

TEST(BlockingPool, ReusesAnIdleThreadInsteadOfMakingANewOne) {
  BlockingPool pool(8, 10s);
  std::set<std::thread::id> ids;
  std::mutex mu;
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> ran{false};
    pool.post([&] {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
      ran = true;
    });
    ASSERT_TRUE(eventually([&] { return ran.load() && pool.idle_count() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, IdleThreadsEndAfterTheIdleTime) {
  BlockingPool pool(8, 1000ms);
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.post([&] { gate.wait(); });
  ASSERT_TRUE(gate.wait_for_waiters(3));
  EXPECT_EQ(pool.thread_count(), 3u);
  const auto opened = std::chrono::steady_clock::now();
  gate.open();
  // Gone once the idle time has passed, and not before.
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 990ms);
  // A later job makes a thread again.
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(BlockingPool, DestructorWaitsForQueuedAndRunningJobs) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(2, 10s);
    for (int i = 0; i < 6; ++i) {
      pool.post([&] {
        std::this_thread::sleep_for(20ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 6);
}

// Jobs posted from many threads at once all run, for pools that sleep at once
// and for pools whose threads spin a moment (a spin that ends as a job is
// posted must not leave that job unseen) or until the end.
TEST(BlockingPool, ManyJobsFromManyThreads) {
  for (const auto spin : {0us, 1us, 50us, std::chrono::microseconds(std::chrono::hours(1))}) {
    SCOPED_TRACE(spin.count());
    std::atomic<int> done{0};
    {
      BlockingPool pool(16, 50ms, return_free_memory, spin);
      std::vector<std::thread> posters;
      for (int t = 0; t < 8; ++t) {
        posters.emplace_back([&] {
          for (int i = 0; i < 500; ++i) {
            pool.post([&] { ++done; });
            // Gaps of varying length, so that spins end both before and after posts.
            if (i % 7 == 0) std::this_thread::yield();
          }
        });
      }
      for (auto& t : posters) t.join();
      ASSERT_TRUE(eventually([&] { return done == 4000; }));
      EXPECT_LE(pool.thread_count(), 16u);
    }
    EXPECT_EQ(done.load(), 4000);
  }
}

// A thread that ended a job spins instead of sleeping: it counts as neither
// idle nor new, takes the next job itself, and the pool's end stops its spin.
TEST(BlockingPool, ASpinningThreadTakesTheNextJobAndStopsWithThePool) {
  std::set<std::thread::id> ids;
  std::mutex mu;
  {
    BlockingPool pool(8, 10s, return_free_memory, std::chrono::hours(1));
    for (int i = 0; i < 5; ++i) {
      std::atomic<bool> ran{false};
      pool.post([&] {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
        ran = true;
      });
      // The job has run, but its thread may not have come back to the queue
      // yet; a job posted before it does would rightly get a thread of its own.
      ASSERT_TRUE(eventually([&] { return ran.load() && pool.spinning_count() == 1; }));
    }
    EXPECT_EQ(pool.thread_count(), 1u);
    EXPECT_EQ(pool.idle_count(), 0u);
    // Ends here with the thread spinning: the destructor must not wait out its hour.
  }
  EXPECT_EQ(ids.size(), 1u);
}

// Memory goes back to the system when idle threads end, never per job: a pool
// whose threads cannot idle out runs many jobs, some at once, without a trim.
TEST(BlockingPool, NoMemoryHandBackWhileThreadsWork) {
  std::atomic<int> trims{0};
  std::atomic<int> done{0};
  {
    BlockingPool pool(8, std::chrono::hours(1), [&] { ++trims; });
    for (int i = 0; i < 200; ++i) pool.post([&] { ++done; });
    ASSERT_TRUE(eventually([&] { return done == 200; }));
  }
  EXPECT_EQ(trims.load(), 0);
}

// Threads left idle by one burst end together: the first to end runs the hand
// back, and those ending meanwhile make it run once more, not once each.
TEST(BlockingPool, ThreadsEndingTogetherHandMemoryBackOnce) {
  Gate running;
  Gate in_trim;
  std::atomic<int> trims{0};
  BlockingPool pool(16, 50ms, [&] {
    if (++trims == 1) in_trim.wait();
  });
  for (int i = 0; i < 8; ++i) pool.post([&] { running.wait(); });
  ASSERT_TRUE(running.wait_for_waiters(8));
  running.open();
  // The first thread to end waits inside the hand back, still counted; the
  // other seven end meanwhile.
  ASSERT_TRUE(in_trim.wait_for_waiters(1));
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 1; }));
  EXPECT_EQ(trims.load(), 1);
  in_trim.open();
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  EXPECT_EQ(trims.load(), 2);
}

}  // namespace
}  // namespace qm::runtime
