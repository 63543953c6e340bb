// Connection settings and the pool: the pragmas of each profile, the limit of
// eight connections, time-outs, a locked database becoming the busy error, and
// a closing connection counting as open until its close has returned.
#include "sqlite/pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/error_chain.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/transaction.h"
#include "store/settings.h"
#include "support/db_fixture.h"
#include "support/wait.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionSettings, EachProfileIsAppliedExactly) {
  struct Case {
    const char* name;
    sqlite::Pool::SetupHook hook;
    const char*
        expected;  // journal_mode|synchronous|foreign_keys|temp_store|busy_timeout|cache_size|journal_size_limit
  } cases[] = {
      {"main native", store::ConnSettings{true}, "wal|2|1|2|5000|-64000|-1"},
      {"main container", store::ConnSettings{false}, "truncate|2|1|2|2000|-64000|-1"},
      {"index", store::index_conn_settings, "wal|1|0|2|5000|-64000|33554432"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    sqlite::Pool pool(dir / "x.db", c.hook);
    auto conn = pool.get();
    std::string got;
    for (const char* p : {"journal_mode", "synchronous", "foreign_keys", "temp_store",
                          "busy_timeout", "cache_size", "journal_size_limit"}) {
      auto st = conn->prepare(std::string("PRAGMA ") + p);
      ASSERT_TRUE(st.step());
      if (!got.empty()) got += "|";
      got += st.is_null(0)
                 ? ""
                 : std::string(reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), 0)));
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// This process's threads named `name`, each with the times it went to sleep
// of its own accord (voluntary context switches).
std::map<std::string, long> named_threads(const std::string& name) {
  std::map<std::string, long> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    std::istringstream status(read_file(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        found[task.path().filename().string()] = std::stol(line.substr(24));
      }
    }
  }
  return found;
}

// The reaper sleeps through its interval: connections given back after every
// job are for the jobs waiting for one, and must not wake it each time.
TEST(Pool, ConnectionsGivenBackLeaveTheReaperAsleep) {
  const auto before = named_threads("qm-pool-reaper");
  TempDir dir;
  sqlite::Pool pool(dir / "x.db", nullptr);
  std::string reaper;
  ASSERT_TRUE(eventually([&] {
    for (const auto& [tid, switches] : named_threads("qm-pool-reaper")) {
      if (!before.contains(tid)) reaper = tid;
    }
    return !reaper.empty();
  }));
  // Asleep in its wait once it has gone to sleep at least once.
  ASSERT_TRUE(eventually([&] { return named_threads("qm-pool-reaper")[reaper] > 0; }));
  const long asleep = named_threads("qm-pool-reaper")[reaper];
  // Each connection given back would wake it at once; a while to see it wake
  // after each, and it must not have.
  for (int i = 0; i < 10; ++i) {
    pool.get()->exec("");
    eventually([&] { return named_threads("qm-pool-reaper")[reaper] != asleep; },
               std::chrono::milliseconds(100));
  }
  EXPECT_EQ(named_threads("qm-pool-reaper")[reaper], asleep);
}

// SQLite's process-wide memory count takes one lock on every allocation of
// every connection; the server's connections leave it off. (Each test runs in
// a process of its own, so this connection is the first use of SQLite.)
TEST(Connection, LeavesSQLitesProcessWideMemoryCountOff) {
  TempDir dir;
  sqlite::Pool pool(dir / "x.db", store::ConnSettings{true});
  auto conn = pool.get();
  conn->exec("CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(100000));");
  sqlite3_int64 used = -1;
  sqlite3_int64 highest = -1;
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0), SQLITE_OK);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(highest, 0);
}

TEST(Pool, HoldsEightAndMakesTheNinthWait) {
  TempDir dir;
  sqlite::Pool pool(dir / "x.db", store::ConnSettings{true});
  EXPECT_EQ(pool.state().connections, 8u);
  std::vector<sqlite::PooledConnection> held;
  for (int i = 0; i < 8; ++i) held.push_back(pool.get());
  EXPECT_EQ(pool.state().idle, 0u);

  // A ninth checkout gets a connection only once one is given back: the
  // release, marked before it happens, is seen by the ninth when its checkout
  // returns. A ninth that opened a connection of its own would return first.
  std::atomic<bool> released{false};
  auto ninth = std::async(std::launch::async, [&] {
    auto c = pool.get();
    const bool after_release = released;
    return std::pair{after_release, c->query_int64("SELECT 1").value_or(0)};
  });
  released = true;
  held.pop_back();  // one connection given back
  EXPECT_EQ(ninth.get(), (std::pair{true, std::int64_t{1}}));
  EXPECT_EQ(pool.state().connections, 8u);

  // However long a checkout waits while all eight are out, it gets none: it
  // ends with the pool's own time-out, and no ninth connection is opened.
  sqlite::PoolOptions brief;
  brief.connection_timeout = 50ms;
  sqlite::Pool small(dir / "x.db", store::ConnSettings{true}, brief);
  std::vector<sqlite::PooledConnection> all;
  for (int i = 0; i < 8; ++i) all.push_back(small.get());
  EXPECT_THROW(small.get(), sqlite::PoolError);
  EXPECT_EQ(small.state().connections, 8u);
}

TEST(Pool, CheckoutTimesOutWithThePoolError) {
  TempDir dir;
  sqlite::PoolOptions options;
  options.max_size = 1;
  options.connection_timeout = 200ms;
  sqlite::Pool pool(dir / "x.db", store::ConnSettings{true}, options);
  auto held = pool.get();
  try {
    pool.get();
    FAIL() << "a second checkout must time out";
  } catch (const sqlite::PoolError& e) {
    EXPECT_STREQ(e.what(), "timed out waiting for connection");
    EXPECT_EQ(sqlite::to_api_error(e).kind(), ApiError::Kind::Internal);
  }
}

// The SqliteError a pool error carries as its cause, if any.
const sqlite::SqliteError* cause_of(const std::exception& e) {
  return base::find_in_chain<sqlite::SqliteError>(e);
}

// Files that waiting cannot mend end the build at its first attempt, and the
// pool's error carries SQLite's failure, so a caller can tell a damaged file
// (and recreate a disposable one) from a busy one.
TEST(Pool, LastingOpenFailuresEndTheBuildAtOnceCarryingTheCause) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const TempDir&)> place;
    int code;
    const char* text;
  } cases[] = {
      {"not a database",
       [](const TempDir& dir) {
         write_file(dir / "x.db", std::string(8192, 'x'));
         return dir / "x.db";
       },
       SQLITE_NOTADB, "cannot open a connection: file is not a database"},
      {"below a regular file",
       [](const TempDir& dir) {
         write_file(dir / "file", "x");
         return dir / "file/x.db";
       },
       SQLITE_CANTOPEN, "cannot open a connection: unable to open database file"},
      {"where nothing can be created", [](const TempDir&) { return "/proc/self/qm-x.db"; },
       SQLITE_CANTOPEN, "cannot open a connection: unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = c.place(dir);
    std::atomic<int> set_ups{0};
    auto counting = [&](sqlite::Connection& conn) {
      ++set_ups;
      store::index_conn_settings(conn);
    };
    try {
      sqlite::Pool pool(path, counting);  // the full 30-second wait, were it to wait
      FAIL() << "the build must fail";
    } catch (const sqlite::PoolError& e) {
      EXPECT_STREQ(e.what(), c.text);
      const auto* cause = cause_of(e);
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->primary_code(), c.code);
      EXPECT_EQ(sqlite::is_corruption(e), c.code == SQLITE_NOTADB);
    }
    EXPECT_LE(set_ups.load(), 1);
  }
}

// Failures that pass (a lock held elsewhere, a process out of descriptors) are
// waited out; the injected one fails the set-up of the first two connections.
TEST(Pool, PassingOpenFailuresAreRetried) {
  struct Case {
    const char* name;
    sqlite::SqliteError failure;
    bool lasting;
  } cases[] = {
      {"locked", sqlite::SqliteError(SQLITE_BUSY, "database is locked"), false},
      {"out of descriptors", sqlite::SqliteError(SQLITE_CANTOPEN, "unable to open", EMFILE), false},
      {"recovery by another process",
       sqlite::SqliteError(SQLITE_READONLY_RECOVERY, "attempt to write a readonly database"), false},
      {"read-only", sqlite::SqliteError(SQLITE_READONLY, "attempt to write a readonly database"), true},
      {"cannot be opened", sqlite::SqliteError(SQLITE_CANTOPEN, "unable to open", EACCES), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::atomic<int> failures_left{2};
    auto flaky = [&](sqlite::Connection& conn) {
      if (failures_left.fetch_sub(1) > 0) throw c.failure;
      store::index_conn_settings(conn);
    };
    if (c.lasting) {
      EXPECT_THROW(sqlite::Pool(dir / "x.db", flaky), sqlite::PoolError);
      EXPECT_EQ(failures_left.load(), 1);  // one attempt
    } else {
      sqlite::Pool pool(dir / "x.db", flaky);
      EXPECT_EQ(pool.state().connections, 8u);
    }
  }
}

// A file replaced by something that is not a database under a running pool:
// the next connection opened fails the checkout at once, with SQLite's failure.
TEST(Pool, CheckoutThatMustOpenOnADamagedFileFailsAtOnce) {
  TempDir dir;
  sqlite::PoolOptions options;
  options.max_size = 1;
  sqlite::Pool pool(dir / "x.db", store::index_conn_settings, options);
  pool.get()->exec("CREATE TABLE t(x)");
  pool.close();  // the idle connection closes; the next checkout opens a new one
  pool.reopen();
  ASSERT_TRUE(pool.wait_all_closed(10s));
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(dir.path().string() + "/x.db" + suffix);
  write_file(dir / "x.db", std::string(8192, 'x'));
  try {
    pool.get();
    FAIL() << "the checkout must fail";
  } catch (const sqlite::PoolError& e) {
    EXPECT_STREQ(e.what(), "cannot open a connection: file is not a database");
    EXPECT_TRUE(sqlite::is_corruption(e));
  }
}

// A time-out quotes the latest open failure only while no connection has
// opened since: a failure that has passed says nothing about this wait.
TEST(Pool, TimeOutQuotesOnlyAFailureThatHasNotPassed) {
  TempDir dir;
  sqlite::PoolOptions options;
  options.max_size = 1;
  options.connection_timeout = 200ms;
  std::atomic<int> failures_left{1};
  auto flaky = [&](sqlite::Connection& conn) {
    if (failures_left.fetch_sub(1) > 0) throw sqlite::SqliteError(SQLITE_BUSY, "database is locked");
    store::index_conn_settings(conn);
  };
  sqlite::Pool pool(dir / "x.db", flaky, options);
  auto held = pool.get();
  try {
    pool.get();
    FAIL() << "a second checkout must time out";
  } catch (const sqlite::PoolError& e) {
    EXPECT_STREQ(e.what(), "timed out waiting for connection");
    EXPECT_EQ(cause_of(e), nullptr);
  }
}

TEST(Pool, LockedDatabaseBecomesTheBusyError) {
  TempDir dir;
  sqlite::Pool pool(dir / "x.db", store::ConnSettings{false});  // container: 2000 ms
  {
    auto c = pool.get();
    c->exec("CREATE TABLE t(x)");
  }
  auto writer = pool.get();
  sqlite::Transaction tx(*writer);
  writer->exec("INSERT INTO t VALUES (1)");

  auto other = pool.get();
  try {
    other->exec("INSERT INTO t VALUES (2)");
    FAIL() << "the second writer must not get the lock";
  } catch (const sqlite::SqliteError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_BUSY);
    auto api = sqlite::to_api_error(e);
    EXPECT_EQ(api.kind(), ApiError::Kind::Busy);
    EXPECT_EQ(api.text(), "the database is busy, please retry");
  }
}

// Immediate holds the write lock from its BEGIN; Deferred only from its first
// write, and rolls back like the other when dropped.
TEST(Transaction, ImmediateLocksAtBeginDeferredAtItsFirstWrite) {
  TempDir dir;
  sqlite::Pool pool(dir / "x.db", store::ConnSettings{false});
  pool.get()->exec("CREATE TABLE t(x)");
  auto a = pool.get();
  auto b = pool.get();
  {
    sqlite::Transaction deferred(*a, sqlite::Transaction::Kind::Deferred);
    EXPECT_TRUE(a->in_transaction());
    EXPECT_NO_THROW(b->exec("INSERT INTO t VALUES (1)")) << "a deferred BEGIN took a lock";
    a->exec("INSERT INTO t VALUES (2)");
    EXPECT_THROW(b->exec("INSERT INTO t VALUES (3)"), sqlite::SqliteError);
  }
  EXPECT_FALSE(a->in_transaction());
  EXPECT_EQ(b->query_int64("SELECT count(*) FROM t"), 1) << "the dropped write stayed";
  {
    sqlite::Transaction immediate(*a);
    EXPECT_THROW(b->exec("INSERT INTO t VALUES (4)"), sqlite::SqliteError);
    immediate.commit();
  }
  EXPECT_NO_THROW(b->exec("INSERT INTO t VALUES (5)"));
}

TEST(SqliteError, BusyAndLockedCountByTheirPrimaryCode) {
  struct Case {
    int code;
    bool busy;
  } cases[] = {{SQLITE_BUSY, true},     {SQLITE_BUSY_SNAPSHOT, true},
               {SQLITE_LOCKED, true},   {SQLITE_LOCKED_SHAREDCACHE, true},
               {SQLITE_CORRUPT, false}, {SQLITE_CONSTRAINT_UNIQUE, false}};
  for (const auto& c : cases) {
    sqlite::SqliteError e(c.code, "x");
    EXPECT_EQ(sqlite::is_busy(e), c.busy) << c.code;
    EXPECT_EQ(sqlite::to_api_error(e).kind() == ApiError::Kind::Busy, c.busy) << c.code;
  }
  try {
    try {
      throw sqlite::SqliteError(SQLITE_BUSY, "database is locked");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("saving the comment"));
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(sqlite::is_busy(e));
  }
}

// A job that fails between BEGIN and COMMIT must not park the write lock in
// the pool, or every later writer would be busy.
TEST(Pool, ConnectionGivenBackInsideATransactionIsRolledBack) {
  TempDir dir;
  sqlite::PoolOptions options;
  options.max_size = 2;
  sqlite::Pool pool(dir / "x.db", store::ConnSettings{false}, options);
  pool.get()->exec("CREATE TABLE t(x)");
  {
    auto c = pool.get();
    c->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)");
  }
  auto a = pool.get();
  auto b = pool.get();
  EXPECT_FALSE(a->in_transaction());
  EXPECT_NO_THROW(b->exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(a->query_int64("SELECT count(*) FROM t"), 1);
}

TEST(Pool, ConnectionOutlivesItsPool) {
  TempDir dir;
  std::optional<sqlite::PooledConnection> kept;
  {
    sqlite::Pool pool(dir / "x.db", store::index_conn_settings);
    kept.emplace(pool.get());
  }
  EXPECT_EQ((*kept)->query_int64("SELECT 41 + 1"), 42);
  kept.reset();
}

TEST(Pool, ExpiredIdleConnectionsAreReplaced) {
  TempDir dir;
  sqlite::PoolOptions options;
  options.max_size = 1;
  options.idle_timeout = 50ms;
  options.reaper_interval = 20ms;
  std::atomic<int> opened{0};
  auto setup = [&opened](sqlite::Connection& conn) {
    store::index_conn_settings(conn);
    ++opened;
  };
  sqlite::Pool pool(dir / "x.db", setup, options);
  pool.get()->exec("CREATE TEMP TABLE mark(x)");  // lives as long as its connection
  // The reaper closes the idle connection and opens its replacement; nothing
  // takes a connection meanwhile, so it stays idle until then.
  ASSERT_TRUE(eventually([&] { return opened.load() >= 2; }));
  auto c = pool.get();
  EXPECT_EQ(c->query_int64("SELECT count(*) FROM temp.sqlite_master WHERE name = 'mark'"), 0);
  EXPECT_EQ(pool.state().connections, 1u);
}

// Holds one connection inside its close until the test lets it go. SQLite
// reports a close before it releases any file, so while the gate holds, the
// old file's "-wal" is still there to be removed when the close goes on.
class CloseGate {
 public:
  // Part of the pool's set-up hook: every connection reports its close here.
  void watch(sqlite::Connection& conn) {
    sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_CLOSE, &CloseGate::on_close, this);
  }
  // The next close to start waits in the gate.
  void arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  bool wait_entered(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static int on_close(unsigned, void* self, void*, void*) {
    auto& gate = *static_cast<CloseGate*>(self);
    std::unique_lock lk(gate.mu_);
    if (!gate.armed_) return 0;
    gate.armed_ = false;
    gate.entered_ = true;
    gate.cv_.notify_all();
    gate.cv_.wait(lk, [&] { return gate.released_; });
    return 0;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool entered_ = false;
  bool released_ = false;
};

// A connection counts as open until its close has returned, whichever way it
// is closed: wait_all_closed() is what lets a rebuild delete the file, and a
// close still running then would remove the new file's "-wal".
TEST(Pool, ConnectionCountsUntilItsCloseHasReturned) {
  using Held = std::optional<sqlite::PooledConnection>;
  struct Case {
    const char* name;
    sqlite::PoolOptions options;
    std::function<void(sqlite::Pool&, Held&)> before;   // on the test thread, gate open
    std::function<void(sqlite::Pool&, Held&)> closing;  // on its own thread, gate armed
  };
  auto options = [](auto change) {
    sqlite::PoolOptions o;
    o.max_size = 1;
    change(o);
    return o;
  };
  auto nothing = [](sqlite::Pool&, Held&) {};
  const Case cases[] = {
      {"given back to a closed pool", options([](auto&) {}),
       [](sqlite::Pool& pool, Held& held) {
         held.emplace(pool.get());
         pool.close();
       },
       [](sqlite::Pool&, Held& held) { held.reset(); }},
      {"idle when the pool closes", options([](auto&) {}), nothing,
       [](sqlite::Pool& pool, Held&) { pool.close(); }},
      {"given back past its lifetime", options([](auto& o) { o.max_lifetime = 0ms; }),
       [](sqlite::Pool& pool, Held& held) { held.emplace(pool.get()); },
       [](sqlite::Pool&, Held& held) { held.reset(); }},
      {"past its lifetime when taken", options([](auto& o) { o.max_lifetime = 0ms; }), nothing,
       [](sqlite::Pool& pool, Held&) { pool.get(); }},
      {"idle too long for the reaper", options([](auto& o) {
         o.idle_timeout = 0ms;
         o.reaper_interval = 1ms;
       }),
       nothing, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CloseGate gate;
    sqlite::Pool pool(
        dir / "x.db",
        [&gate](sqlite::Connection& conn) {
          store::index_conn_settings(conn);
          gate.watch(conn);
        },
        c.options);
    Held held;
    c.before(pool, held);
    gate.arm();
    auto closing = std::async(std::launch::async, [&] { c.closing(pool, held); });

    const bool entered = gate.wait_entered(10s);
    EXPECT_TRUE(entered);
    if (entered) {
      EXPECT_EQ(pool.state().connections, 1u);
      EXPECT_FALSE(pool.wait_all_closed(0ms));
    }
    gate.release();
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    held.reset();
    pool.close();
    EXPECT_TRUE(pool.wait_all_closed(10s));
  }
}

}  // namespace
}  // namespace qm::testing
