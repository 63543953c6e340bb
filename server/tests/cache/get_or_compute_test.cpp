// One computation per key among concurrent callers, on real threads. Each
// computation is held on a latch the test opens, so which caller computes and
// which waits is decided by the test, never by timing: a caller counts its miss
// before it can find the in-flight record, so "misses == N" means all N have
// passed the lookup while the computation is still held.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel_flag.h"
#include "cache/cache.h"
#include "runtime/job_flags.h"
#include "support/wait.h"

namespace qm::cache {
namespace {

using testing::eventually;

// A one-way gate: nothing sets open_ back to false, so once open() has run, each waiting or later
// pass() returns. One latch can therefore hold several threads, and may be opened before or after
// they arrive.
class Latch {
 public:
  void open() {
    {
      // The flag changes under mu_ so that a thread in pass() cannot read it as false and then
      // miss the notify before it sleeps. The inner block ends first, so woken threads find the
      // mutex free.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    // The predicate lets a latch that is already open pass without sleeping, and sends a spurious
    // wake-up back to waiting.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A computation that counts its runs, waits for `latch`, and gives `text`.
struct Held {
  Latch latch;
  std::atomic<int> runs{0};
  // The lambda captures `this`, so the Held must outlive every thread that may run it. The tests
  // declare it before their futures: those are destroyed first, and a future from std::async joins
  // its thread on destruction.
  auto computation(std::string text, std::size_t size = 10, bool storable = true) {
    return [this, text, size, storable] {
      // Counted before the wait, so a test can see runs == 1 while the computation is still held.
      ++runs;
      latch.pass();
      return Computed<std::string>{std::make_shared<const std::string>(text), size, storable};
    };
  }
};

// Needs no latch and charges 10, storable. A null `runs` means the caller does not count;
// otherwise the counter must outlive the lambda.
auto immediate(std::string text, std::atomic<int>* runs = nullptr) {
  return [text, runs] {
    if (runs) ++*runs;
    return Computed<std::string>{std::make_shared<const std::string>(text), 10, true};
  };
}

TEST(GetOrCompute, ConcurrentCallersShareOneComputation) {
  Cache<std::string> cache(1000);
  Held held;
  constexpr int kCallers = 8;
  std::vector<std::future<std::shared_ptr<const std::string>>> got;
  for (int i = 0; i < kCallers; ++i) {
    // std::launch::async forces a thread per caller. A deferred call would not start until get(),
    // and the misses below would not reach 8.
    got.push_back(std::async(std::launch::async,
                             [&] { return cache.get_or_compute("k", held.computation("v")); }));
  }
  // Opening the latch earlier could let a late caller find the stored value and count a hit, and
  // hits must be 0 below.
  ASSERT_TRUE(eventually([&] { return cache.stats().misses == kCallers; }));
  held.latch.open();
  std::shared_ptr<const std::string> first = got[0].get();
  for (std::size_t i = 1; i < kCallers; ++i) EXPECT_EQ(got[i].get(), first);  // the same shared value
  EXPECT_EQ(*first, "v");
  EXPECT_EQ(held.runs, 1);
  const CacheStats stats = cache.stats();
  EXPECT_EQ(stats.misses, static_cast<std::uint64_t>(kCallers));
  EXPECT_EQ(stats.hits, 0u);
  EXPECT_EQ(stats.entries, 1u);
  // Stored: the next caller computes nothing and counts a hit.
  EXPECT_EQ(cache.get_or_compute("k", immediate("other")), first);
  EXPECT_EQ(cache.stats().hits, 1u);
}

// Runs the same steps for both kinds of failure, a throw and a null value. The first caller gets
// its own failure; the second, already waiting, runs its own computation, so runs goes from 1 to 2
// and "ok" is stored.
TEST(GetOrCompute, AFailureIsNotKeptAndAWaiterComputesNext) {
  for (bool by_exception : {true, false}) {
    Cache<std::string> cache(1000);
    Latch latch;
    std::atomic<int> runs{0};
    auto failing = [&] {
      ++runs;
      latch.pass();
      if (by_exception) throw std::runtime_error("git failed");
      return Computed<std::string>{nullptr, 0, true};  // no value: a failure too
    };
    auto first = std::async(std::launch::async, [&] { return cache.get_or_compute("k", failing); });
    // Fixes the first caller as the computing one. Without this wait the second could arrive
    // first, store "ok", and leave `failing` never run.
    ASSERT_TRUE(eventually([&] { return runs == 1; }));
    auto second = std::async(std::launch::async,
                             [&] { return cache.get_or_compute("k", immediate("ok", &runs)); });
    ASSERT_TRUE(eventually([&] { return cache.stats().misses == 2; }));
    latch.open();
    if (by_exception) {
      EXPECT_THROW(first.get(), std::runtime_error);
    } else {
      EXPECT_EQ(first.get(), nullptr);
    }
    EXPECT_EQ(*second.get(), "ok");
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(*cache.get("k"), "ok");
  }
}

TEST(GetOrCompute, ValuesNotToKeepAreServedButNotStored) {
  struct Case {
    const char* name;
    std::size_t budget;
    std::size_t size;
    bool storable;
  };
  // Each row has one reason not to store: the flag is false although 10 fits in 1000, 101 is one
  // over 100, or 64 meets a budget of 0.
  const Case cases[] = {
      {"cut by the time limit", 1000, 10, false},
      {"over the budget", 100, 101, true},
      {"budget 0", 0, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache<std::string> cache(c.budget);
    Held held;
    // Either thread may arrive first, so both pass the same computation and the checks hold
    // whichever one computes.
    auto a = std::async(std::launch::async, [&] {
      return cache.get_or_compute("k", held.computation("v", c.size, c.storable));
    });
    auto b = std::async(std::launch::async, [&] {
      return cache.get_or_compute("k", held.computation("v", c.size, c.storable));
    });
    ASSERT_TRUE(eventually([&] { return cache.stats().misses == 2; }));
    held.latch.open();
    EXPECT_EQ(*a.get(), "v");  // the waiter gets the value it waited for
    EXPECT_EQ(*b.get(), "v");
    EXPECT_EQ(held.runs, 1);
    EXPECT_EQ(cache.stats().entries, 0u);
    EXPECT_EQ(cache.stats().bytes, 0u);
    // A separate counter, so this run is not mixed with held.runs. It reaches 1 only if neither a
    // value nor a finished in-flight record was left under the key.
    std::atomic<int> again{0};
    cache.get_or_compute("k", immediate("w", &again));
    EXPECT_EQ(again, 1) << "the next caller computes again";
    EXPECT_EQ(cache.stats().hits, 0u);
  }
}

// The first insert fits (10 of 100), the second does not (101). The key must then be empty rather
// than still serve "old", and the 10 bytes charged must be given back.
TEST(GetOrCompute, AnOverBudgetValueRemovesTheKeysOlderOne) {
  Cache<std::string> cache(100);
  cache.insert("k", std::make_shared<const std::string>("old"), 10);
  cache.insert("k", std::make_shared<const std::string>("huge"), 101);
  EXPECT_EQ(cache.get("k"), nullptr);
  EXPECT_EQ(cache.stats().bytes, 0u);
}

TEST(GetOrCompute, AWaiterWhoseRequestIsCancelledComputesForItselfAndStoresNothing) {
  Cache<std::string> cache(1000);
  Held held;
  auto computing = std::async(
      std::launch::async, [&] { return cache.get_or_compute("k", held.computation("shared")); });
  ASSERT_TRUE(eventually([&] { return held.runs == 1; }));
  CancelFlag flag;
  std::atomic<bool> saw_own_flag{false};
  auto waiter = std::async(std::launch::async, [&] {
    return runtime::with_cancel_flag(flag, [&] {
      return cache.get_or_compute("k", [&] {
        // Runs under the request's own flag, already set.
        saw_own_flag = runtime::request_cancelled();
        return Computed<std::string>{std::make_shared<const std::string>("own"), 10, true};
      });
    });
  });
  // The flag is set only after the second miss, when the waiter is past its lookup and the shared
  // computation is still held.
  ASSERT_TRUE(eventually([&] { return cache.stats().misses == 2; }));
  flag.set();
  // It leaves while the shared computation is still held.
  EXPECT_EQ(*waiter.get(), "own");
  EXPECT_TRUE(saw_own_flag);
  // "own" was storable and 10 of 1000 bytes, so only the rule for cancelled waiters keeps it out.
  // The shared value is not there yet either, as its latch is still closed.
  EXPECT_EQ(cache.get("k"), nullptr);
  held.latch.open();
  EXPECT_EQ(*computing.get(), "shared");
  EXPECT_EQ(*cache.get("k"), "shared");
}

TEST(GetOrCompute, TheComputingRequestLeavingDoesNotStopTheComputation) {
  Cache<std::string> cache(1000);
  Latch latch;
  CancelFlag flag;
  std::atomic<bool> started{false};
  // Starts as true, so the final EXPECT_FALSE passes only if the computation ran and wrote false.
  std::atomic<bool> cancelled_inside{true};
  auto computing = std::async(std::launch::async, [&] {
    return runtime::with_cancel_flag(flag, [&] {
      auto value = cache.get_or_compute("k", [&] {
        started = true;
        latch.pass();
        // Read after the latch, which the test opens only after flag.set(). The request is thus
        // surely cancelled by now, yet the computation must not see it.
        cancelled_inside = runtime::request_cancelled();
        return Computed<std::string>{std::make_shared<const std::string>("v"), 10, true};
      });
      // The request's own flag is back in its slot afterwards.
      EXPECT_TRUE(runtime::current_cancel_flag()->same_as(flag));
      return value;
    });
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  flag.set();
  latch.open();
  EXPECT_EQ(*computing.get(), "v");
  EXPECT_FALSE(cancelled_inside);
  EXPECT_EQ(*cache.get("k"), "v");
}

// Each unequal pair would collide under a simpler join: the first gives "a:b:c" twice with a colon
// between the parts, the second "abc" twice and the third "1:x" twice with nothing between them.
TEST(PairKey, NoTwoPairsShareAKey) {
  EXPECT_NE(pair_key("a:b", "c"), pair_key("a", "b:c"));
  EXPECT_NE(pair_key("ab", "c"), pair_key("a", "bc"));
  EXPECT_NE(pair_key("", "1:x"), pair_key("1:x", ""));
  EXPECT_EQ(pair_key("head", "a.txt"), pair_key("head", "a.txt"));
}

}  // namespace
}  // namespace qm::cache
