// The order in which a process's writers take a database file's write lock:
// a writer that arrives while another keeps starting transactions back to back
// gets its turn after the current one instead of polling until its busy
// time-out runs out; one that truly waits too long still fails as busy, and
// leaves the queue so that those behind it are not held up.
#include "sqlite/write_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "sqlite/connection.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/transaction.h"
#include "store/settings.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

struct File {
  TempDir dir;
  std::filesystem::path path = dir / "t.db";
  File() { open().exec("CREATE TABLE t (n INTEGER)"); }
  sqlite::Connection open(int busy_ms = 5000) const {
    auto conn = sqlite::Connection::open(path);
    store::main_conn_settings(conn);
    conn.exec("PRAGMA busy_timeout = " + std::to_string(busy_ms));
    return conn;
  }
};

TEST(WriteGate, AWriterBesideBackToBackTransactionsGetsTheNextTurn) {
  File f;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  // Each round holds the lock for a while and takes it again at once: SQLite's
  // own busy wait would wake into a held lock nearly every time.
  auto hog = std::async(std::launch::async, [&] {
    auto conn = f.open();
    while (!stop) {
      sqlite::Transaction tx(conn);
      for (int i = 0; i < 2000; ++i) conn.execute("INSERT INTO t VALUES (?1)", i);
      conn.exec("DELETE FROM t");
      tx.commit();
      ++rounds;
    }
  });
  ASSERT_TRUE(eventually([&] { return rounds >= 2; }));
  auto conn = f.open(500);
  bool wrote = false;
  try {
    sqlite::Transaction tx(conn);
    conn.execute("INSERT INTO t VALUES (-1)");
    tx.commit();
    wrote = true;
  } catch (const sqlite::SqliteError& e) {
    ADD_FAILURE() << e.what();
  }
  stop = true;
  hog.get();
  EXPECT_TRUE(wrote);
}

TEST(WriteGate, AWaiterOutOfPatienceIsBusyAndLeavesTheQueue) {
  File f;
  auto holder = f.open();
  std::optional<sqlite::Transaction> held(std::in_place, holder);
  // Out of patience behind the holder: busy, as SQLite's own wait would say.
  auto impatient = f.open(50);
  try {
    sqlite::Transaction tx(impatient);
    ADD_FAILURE() << "entered while the lock was held";
  } catch (const sqlite::SqliteError& e) {
    EXPECT_TRUE(sqlite::is_busy(e)) << e.what();
  }
  // One behind it that does wait gets the lock once the holder is done.
  auto patient = f.open();
  std::latch waiting(1);
  auto later = std::async(std::launch::async, [&] {
    waiting.count_down();
    sqlite::Transaction tx(patient);
    patient.execute("INSERT INTO t VALUES (1)");
    tx.commit();
  });
  waiting.wait();
  held->commit();
  held.reset();
  EXPECT_EQ(later.wait_for(30s), std::future_status::ready);
  later.get();
  EXPECT_EQ(holder.query_int64("SELECT count(*) FROM t"), 1);
}

}  // namespace
}  // namespace qm::testing
