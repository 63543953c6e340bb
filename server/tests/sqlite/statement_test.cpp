// Binding and strict column reading of prepared statements.
#include "sqlite/statement.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "sqlite/connection.h"
#include "support/temp_dir.h"

namespace qm::testing {
namespace {

TEST(Statement, BindsEveryKindOfValue) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir / "x.db");
  auto st = conn.prepare(
      "SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4), typeof(?5), "
      "typeof(?6), typeof(?7), ?8, ?9");
  std::optional<int> none;
  st.bind_all(std::size_t{3}, 4LL, 5u, true, 2.5, none, std::string("t"), std::optional<int>(7),
              std::string_view("sv"));
  ASSERT_TRUE(st.step());
  std::string types;
  for (int i = 0; i < 7; ++i) types += st.text(i) + " ";
  EXPECT_EQ(types, "integer integer integer integer real null text ");
  EXPECT_EQ(st.int64(7), 7);
  EXPECT_EQ(st.text(8), "sv");
}

TEST(Statement, ReadsStrictly) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir / "x.db");
  auto st = conn.prepare("SELECT 1 AS i, 2.5 AS r, 'x' AS t, NULL AS n, x'00' AS b");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.real("i"), 1.0);  // an integer is accepted where a real is asked for
  EXPECT_EQ(st.opt_text("n"), std::nullopt);
  EXPECT_EQ(st.opt_int64("i"), 1);
  struct Case {
    const char* what;
    std::function<void()> read;
  } cases[] = {
      {"text of an integer", [&] { st.text("i"); }}, {"integer of a real", [&] { st.int64("r"); }},
      {"integer of text", [&] { st.int64("t"); }},   {"text of NULL", [&] { st.text("n"); }},
      {"real of text", [&] { st.real("t"); }},       {"text of a blob", [&] { st.text("b"); }},
      {"missing column", [&] { st.text("nope"); }},  {"index out of range", [&] { st.int64(9); }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.read(), sqlite::ColumnError) << c.what;
  EXPECT_FALSE(st.step());
  EXPECT_THROW(st.int64(0), sqlite::ColumnError);  // no current row
}

TEST(Statement, SqlErrorsCarryTheirCode) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir / "x.db");
  conn.exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  conn.execute("INSERT INTO t VALUES (?1)", 1);
  try {
    conn.execute("INSERT INTO t VALUES (?1)", 1);
    FAIL();
  } catch (const sqlite::SqliteError& e) {
    EXPECT_EQ(e.code(), 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
    EXPECT_EQ(e.primary_code(), 19);
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.id");
  }
  EXPECT_THROW(conn.prepare("SELEC 1"), sqlite::SqliteError);
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

// A prepared statement is kept per connection: the second request for the same
// text gets the same compiled statement back, reset and without its bindings.
TEST(StatementCache, ReusesAStatementResetAndUnbound) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir / "x.db");
  conn.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  const char* sql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  sqlite3_stmt* first = nullptr;
  {
    auto st = conn.prepare(sql);
    st.bind(1, 2);
    ASSERT_TRUE(st.step());  // left in the middle of its rows
    first = st.handle();
  }
  EXPECT_EQ(conn.kept_statements(), 1u);
  auto again = conn.prepare(sql);
  EXPECT_EQ(again.handle(), first);
  // Unbound: ?1 is NULL, so nothing is >= it; a stale binding would give 2 and 3.
  EXPECT_FALSE(again.step());
  // While it is out, the same text nested inside it is a statement of its own.
  auto nested = conn.prepare(sql);
  EXPECT_NE(nested.handle(), first);
}

// A kept statement still answers after the schema it was compiled on changed,
// by this or another connection (a column added, the table dropped and made
// again with other columns, as a rebuild does).
TEST(StatementCache, AKeptStatementSurvivesSchemaChanges) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir / "x.db");
  auto other = sqlite::Connection::open(dir / "x.db");
  conn.exec("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1)");
  auto count_columns = [&] {
    auto st = conn.prepare("SELECT * FROM t");
    EXPECT_TRUE(st.step());
    return sqlite3_column_count(st.handle());
  };
  EXPECT_EQ(count_columns(), 1);
  other.exec("ALTER TABLE t ADD COLUMN b TEXT");
  EXPECT_EQ(count_columns(), 2);
  other.exec("DROP TABLE t; CREATE TABLE t(x, y, z); INSERT INTO t VALUES (1, 2, 3)");
  EXPECT_EQ(count_columns(), 3);
  // A kept statement over a table that is gone fails as a fresh one would.
  other.exec("DROP TABLE t");
  EXPECT_THROW(count_columns(), sqlite::SqliteError);
}

// Kept statements are reset, so they hold no read transaction: a writer on
// another connection can still checkpoint and truncate the log.
TEST(StatementCache, KeptStatementsHoldNoReadTransaction) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir / "x.db");
  conn.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v); INSERT INTO t VALUES (1), (2)");
  {
    auto st = conn.prepare("SELECT v FROM t");
    ASSERT_TRUE(st.step());
  }
  auto other = sqlite::Connection::open(dir / "x.db");
  other.exec("INSERT INTO t VALUES (3)");
  auto st = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.int64(0), 0);  // not busy: no reader held the log
  EXPECT_EQ(std::filesystem::file_size(dir / "x.db-wal"), 0u);
}

// The cache is bounded: the least recently used statement is finalised first.
TEST(StatementCache, KeepsAtMostItsCapacity) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir / "x.db");
  for (int i = 0; i < 200; ++i) {
    auto st = conn.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(st.step());
  }
  EXPECT_EQ(conn.kept_statements(), 64u);
  // The newest are the ones kept.
  sqlite3_stmt* newest = nullptr;
  {
    auto st = conn.prepare("SELECT 199");
    newest = st.handle();
  }
  EXPECT_EQ(conn.kept_statements(), 64u);
  auto st = conn.prepare("SELECT 199");
  EXPECT_EQ(st.handle(), newest);
}

// The texts of the statements the connection holds, read from SQLite itself.
std::set<std::string> live_statements(const sqlite::Connection& conn) {
  std::set<std::string> texts;
  for (sqlite3_stmt* st = sqlite3_next_stmt(conn.handle(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(conn.handle(), st)) {
    texts.insert(sqlite3_sql(st));
  }
  return texts;
}

// Use, not age, decides: a statement run again just before the cache overflows
// outlives one prepared after it and left alone.
TEST(StatementCache, EvictsTheLeastRecentlyUsed) {
  TempDir dir;
  auto conn = sqlite::Connection::open(dir / "x.db");
  auto run = [&](int i) {
    auto st = conn.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(st.step());
  };
  for (int i = 0; i < 64; ++i) run(i);
  ASSERT_EQ(conn.kept_statements(), 64u);
  run(0);   // the oldest, used again
  run(64);  // one over the capacity
  EXPECT_EQ(conn.kept_statements(), 64u);
  const auto live = live_statements(conn);
  EXPECT_EQ(live.size(), 64u);
  EXPECT_TRUE(live.count("SELECT 0")) << "the statement used last but one was finalised";
  EXPECT_FALSE(live.count("SELECT 1")) << "the least recently used statement was kept";
  for (int i = 2; i <= 64; ++i) EXPECT_TRUE(live.count("SELECT " + std::to_string(i))) << i;
  // Run again, the next least recently used goes in its turn.
  run(1);
  EXPECT_FALSE(live_statements(conn).count("SELECT 2"));
  EXPECT_TRUE(live_statements(conn).count("SELECT 0"));
}

}  // namespace
}  // namespace qm::testing
