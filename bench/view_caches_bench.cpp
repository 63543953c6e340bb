// The view caches under load, in process:
//   1. insert into a full cache of 50,000 small entries (each insert evicts the
//      least recently used one); target < 1 ms per insert;
//   2. 32 callers waiting on one shared computation, woken when it completes:
//      the time from completion to each waiter's return; target p99 < 5 ms.
// Usage: view_caches_bench [rounds]   (default 20 rounds of the wake-up test)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "support/bench_args.h"

using Clock = std::chrono::steady_clock;

namespace {

using qm::bench::percentile;

void full_cache_inserts() {
  constexpr std::size_t kEntries = 50000;
  constexpr std::size_t kSize = 100;
  qm::cache::Cache<std::string> cache(kEntries * kSize);
  auto value = std::make_shared<const std::string>("v");
  for (std::size_t i = 0; i < kEntries; ++i) cache.insert("k" + std::to_string(i), value, kSize);
  std::vector<double> micros;
  for (std::size_t i = 0; i < 2000; ++i) {
    const std::string key = "n" + std::to_string(i);
    const auto start = Clock::now();
    cache.insert(key, value, kSize);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf(
      "insert into a full cache of %zu entries: p50 %.2f us, p99 %.2f us, max %.2f us "
      "(target < 1000 us); entries after %llu\n",
      kEntries, percentile(micros, 0.5), percentile(micros, 0.99),
      *std::max_element(micros.begin(), micros.end()),
      static_cast<unsigned long long>(cache.stats().entries));
}

void waiters_woken(int rounds) {
  constexpr int kWaiters = 32;
  std::vector<double> millis;
  for (int round = 0; round < rounds; ++round) {
    qm::cache::Cache<std::string> cache(1 << 20);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    Clock::time_point completed;
    auto compute = [&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      completed = Clock::now();
      return qm::cache::Computed<std::string>{std::make_shared<const std::string>("v"), 10, true};
    };
    std::vector<Clock::time_point> returned(kWaiters + 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i <= kWaiters; ++i) {
      threads.emplace_back([&, i] {
        cache.get_or_compute("k", compute);
        returned[i] = Clock::now();
      });
    }
    // Every caller has counted its miss: one computes, the others wait.
    while (cache.stats().misses < static_cast<std::uint64_t>(kWaiters + 1))
      std::this_thread::yield();
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    for (const auto& at : returned) {
      millis.push_back(std::chrono::duration<double, std::milli>(at - completed).count());
    }
  }
  std::printf(
      "%d waiters woken after the computation, %d rounds: p50 %.3f ms, p99 %.3f ms, "
      "max %.3f ms (target p99 < 5 ms)\n",
      kWaiters, rounds, percentile(millis, 0.5), percentile(millis, 0.99),
      *std::max_element(millis.begin(), millis.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  full_cache_inserts();
  waiters_woken(rounds);
  return 0;
}
