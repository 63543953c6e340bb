// Storage throughput on a scratch folder: opening a fresh main database (all
// migrations), pooled checkouts with a read each from 8 threads, and short
// write transactions from 8 threads contending for the write lock. Fixed
// amounts of work, so a run is bounded; prints one line per measurement. On a
// loaded machine a writer may wait past the busy time-out: that refusal is what
// a request would get (503 busy), so it is counted and reported, not fatal.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/transaction.h"
#include "store/main_db.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

template <class F>
double run_threads(int threads, F work) {
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(work, i);
  for (auto& t : pool) t.join();
  return seconds_since(start);
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;

  qm::Config config;
  config.db_path = dir / "veld-mark.db";

  auto start = Clock::now();
  auto db = qm::store::open_main_db(config.main_db_settings());
  std::printf("open fresh main database (16 migrations, pool of 8): %.1f ms\n",
              seconds_since(start) * 1000);

  db.conn()->exec(
      "INSERT INTO repo (id, slug, source_id, rel_path, display_name, created_at) "
      "VALUES (1, 'r', 1, 'r', 'R', 't')");

  constexpr int kThreads = 8;
  constexpr int kReads = 20000;
  double t = run_threads(kThreads, [&](int) {
    for (int i = 0; i < kReads; ++i) {
      auto c = db.conn();
      c->query_int64("SELECT count(*) FROM repo WHERE active = 1");
    }
  });
  std::printf("checkout + read, %d threads: %.0f ops/s\n", kThreads, kThreads * kReads / t);

  constexpr int kWrites = 300;
  std::atomic<int> busy{0};
  t = run_threads(kThreads, [&](int thread) {
    for (int i = 0; i < kWrites; ++i) {
      try {
        auto c = db.conn();
        qm::sqlite::Transaction tx(*c);
        c->execute(
            "INSERT INTO comment (id, repo_id, view_kind, view_key, file_path, side, body, "
            "created_at, updated_at) VALUES (?1, 1, 'branch', 'main', 'f', 'new', 'b', 't', 't')",
            std::to_string(thread) + "-" + std::to_string(i));
        tx.commit();
      } catch (const std::exception& e) {
        if (!qm::sqlite::is_busy(e)) throw;
        ++busy;
      }
    }
  });
  const int committed = kThreads * kWrites - busy.load();
  std::printf(
      "write transaction (synchronous FULL), %d threads: %.0f commits/s, %d of %d refused "
      "as busy\n",
      kThreads, committed / t, busy.load(), kThreads * kWrites);

  db.pool.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
