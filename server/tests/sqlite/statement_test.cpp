// Binding and strict column reading of prepared statements.
#include "sqlite/statement.h"

#include <gtest/gtest.h>

#include <functional>

#include "sqlite/connection.h"
#include "support/temp_dir.h"

namespace qm::testing {
namespace {

TEST(Statement, BindsEveryKindOfValue) {
  TempDir dir;
  auto conn = db::Connection::open(dir / "x.db");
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
  auto conn = db::Connection::open(dir / "x.db");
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
  for (const auto& c : cases) EXPECT_THROW(c.read(), db::ColumnError) << c.what;
  EXPECT_FALSE(st.step());
  EXPECT_THROW(st.int64(0), db::ColumnError);  // no current row
}

TEST(Statement, SqlErrorsCarryTheirCode) {
  TempDir dir;
  auto conn = db::Connection::open(dir / "x.db");
  conn.exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  conn.execute("INSERT INTO t VALUES (?1)", 1);
  try {
    conn.execute("INSERT INTO t VALUES (?1)", 1);
    FAIL();
  } catch (const db::SqliteError& e) {
    EXPECT_EQ(e.code(), 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
    EXPECT_EQ(e.primary_code(), 19);
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.id");
  }
  EXPECT_THROW(conn.prepare("SELEC 1"), db::SqliteError);
}

}  // namespace
}  // namespace qm::testing
