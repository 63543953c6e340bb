// Connection settings and the pool: the pragmas of each profile, the limit of
// eight connections, time-outs, a locked database becoming the busy error, and
// a closing connection counting as open until its close has returned.
#include "sqlite/pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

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
    db::Pool::SetupHook hook;
    const char*
        expected;  // journal_mode|synchronous|foreign_keys|temp_store|busy_timeout|cache_size
  } cases[] = {
      {"main native", db::ConnSettings{true}, "wal|2|1|2|5000|-64000"},
      {"main container", db::ConnSettings{false}, "truncate|2|1|2|2000|-64000"},
      {"index", db::index_conn_settings, "wal|1|0|2|5000|-64000"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    db::Pool pool(dir / "x.db", c.hook);
    auto conn = pool.get();
    std::string got;
    for (const char* p : {"journal_mode", "synchronous", "foreign_keys", "temp_store",
                          "busy_timeout", "cache_size"}) {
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

TEST(Pool, HoldsEightAndMakesTheNinthWait) {
  TempDir dir;
  db::Pool pool(dir / "x.db", db::ConnSettings{true});
  EXPECT_EQ(pool.state().connections, 8u);
  std::vector<db::PooledConnection> held;
  for (int i = 0; i < 8; ++i) held.push_back(pool.get());
  EXPECT_EQ(pool.state().idle, 0u);

  std::atomic<bool> got{false};
  auto ninth = std::async(std::launch::async, [&] {
    auto c = pool.get();
    got = true;
    return c->query_int64("SELECT 1");
  });
  EXPECT_EQ(ninth.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(got);
  held.pop_back();  // one connection given back
  EXPECT_EQ(ninth.get(), 1);
  EXPECT_EQ(pool.state().connections, 8u);
}

TEST(Pool, CheckoutTimesOutWithThePoolError) {
  TempDir dir;
  db::PoolOptions options;
  options.max_size = 1;
  options.connection_timeout = 200ms;
  db::Pool pool(dir / "x.db", db::ConnSettings{true}, options);
  auto held = pool.get();
  try {
    pool.get();
    FAIL() << "a second checkout must time out";
  } catch (const db::PoolError& e) {
    EXPECT_STREQ(e.what(), "timed out waiting for connection");
    EXPECT_EQ(db::to_api_error(e).kind(), ApiError::Kind::Internal);
  }
}

// A file that is not a database fails the first pragma of every connection; the
// pool's error quotes SQLite's text but is not itself a SQLite failure.
TEST(Pool, NotADatabaseFailsTheBuildAfterItsWait) {
  TempDir dir;
  write_file(dir / "x.db", std::string(8192, 'x'));
  db::PoolOptions options;
  options.connection_timeout = 300ms;
  try {
    db::Pool pool(dir / "x.db", db::index_conn_settings, options);
    FAIL() << "the build must fail";
  } catch (const db::PoolError& e) {
    EXPECT_STREQ(e.what(), "timed out waiting for connection: file is not a database");
    EXPECT_FALSE(db::is_corruption(e));
  }
}

TEST(Pool, LockedDatabaseBecomesTheBusyError) {
  TempDir dir;
  db::Pool pool(dir / "x.db", db::ConnSettings{false});  // container: 2000 ms
  {
    auto c = pool.get();
    c->exec("CREATE TABLE t(x)");
  }
  auto writer = pool.get();
  db::Transaction tx(*writer);
  writer->exec("INSERT INTO t VALUES (1)");

  auto other = pool.get();
  try {
    other->exec("INSERT INTO t VALUES (2)");
    FAIL() << "the second writer must not get the lock";
  } catch (const db::SqliteError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_BUSY);
    auto api = db::to_api_error(e);
    EXPECT_EQ(api.kind(), ApiError::Kind::Busy);
    EXPECT_EQ(api.text(), "the database is busy, please retry");
  }
}

TEST(SqliteError, BusyAndLockedCountByTheirPrimaryCode) {
  struct Case {
    int code;
    bool busy;
  } cases[] = {{SQLITE_BUSY, true},     {SQLITE_BUSY_SNAPSHOT, true},
               {SQLITE_LOCKED, true},   {SQLITE_LOCKED_SHAREDCACHE, true},
               {SQLITE_CORRUPT, false}, {SQLITE_CONSTRAINT_UNIQUE, false}};
  for (const auto& c : cases) {
    db::SqliteError e(c.code, "x");
    EXPECT_EQ(db::is_busy(e), c.busy) << c.code;
    EXPECT_EQ(db::to_api_error(e).kind() == ApiError::Kind::Busy, c.busy) << c.code;
  }
  try {
    try {
      throw db::SqliteError(SQLITE_BUSY, "database is locked");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("saving the comment"));
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(db::is_busy(e));
  }
}

// A job that fails between BEGIN and COMMIT must not park the write lock in
// the pool, or every later writer would be busy.
TEST(Pool, ConnectionGivenBackInsideATransactionIsRolledBack) {
  TempDir dir;
  db::PoolOptions options;
  options.max_size = 2;
  db::Pool pool(dir / "x.db", db::ConnSettings{false}, options);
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
  std::optional<db::PooledConnection> kept;
  {
    db::Pool pool(dir / "x.db", db::index_conn_settings);
    kept.emplace(pool.get());
  }
  EXPECT_EQ((*kept)->query_int64("SELECT 41 + 1"), 42);
  kept.reset();
}

TEST(Pool, ExpiredIdleConnectionsAreReplaced) {
  TempDir dir;
  db::PoolOptions options;
  options.max_size = 1;
  options.idle_timeout = 50ms;
  options.reaper_interval = 20ms;
  std::atomic<int> opened{0};
  auto setup = [&opened](db::Connection& conn) {
    db::index_conn_settings(conn);
    ++opened;
  };
  db::Pool pool(dir / "x.db", setup, options);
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
  void watch(db::Connection& conn) {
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
  using Held = std::optional<db::PooledConnection>;
  struct Case {
    const char* name;
    db::PoolOptions options;
    std::function<void(db::Pool&, Held&)> before;   // on the test thread, gate open
    std::function<void(db::Pool&, Held&)> closing;  // on its own thread, gate armed
  };
  auto options = [](auto change) {
    db::PoolOptions o;
    o.max_size = 1;
    change(o);
    return o;
  };
  auto nothing = [](db::Pool&, Held&) {};
  const Case cases[] = {
      {"given back to a closed pool", options([](auto&) {}),
       [](db::Pool& pool, Held& held) {
         held.emplace(pool.get());
         pool.close();
       },
       [](db::Pool&, Held& held) { held.reset(); }},
      {"idle when the pool closes", options([](auto&) {}), nothing,
       [](db::Pool& pool, Held&) { pool.close(); }},
      {"given back past its lifetime", options([](auto& o) { o.max_lifetime = 0ms; }),
       [](db::Pool& pool, Held& held) { held.emplace(pool.get()); },
       [](db::Pool&, Held& held) { held.reset(); }},
      {"past its lifetime when taken", options([](auto& o) { o.max_lifetime = 0ms; }), nothing,
       [](db::Pool& pool, Held&) { pool.get(); }},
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
    db::Pool pool(
        dir / "x.db",
        [&gate](db::Connection& conn) {
          db::index_conn_settings(conn);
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
