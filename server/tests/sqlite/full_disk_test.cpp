// A database that has no room left is noted as full for the health reply,
// however the failing write was run, and forgotten only once a change really
// reaches the file. The room runs out through SQLite's own page limit, which
// gives the same full error a full disk does.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runtime/disk_full.h"
#include "sqlite/connection.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/statement.h"
#include "sqlite/transaction.h"
#include "support/temp_dir.h"

namespace qm::testing {
namespace {

bool noted(const std::string& place) {
  const auto places = runtime::disk_full_places();
  return std::find(places.begin(), places.end(), place) != places.end();
}

// A table that cannot grow: every page the file may have is in use.
struct FullDatabase {
  TempDir dir;
  std::string path = (dir / "full.db").string();
  sqlite::Connection conn = sqlite::Connection::open(path);

  FullDatabase() {
    conn.exec("PRAGMA journal_mode = WAL");  // as the server runs
    conn.exec("CREATE TABLE t (v TEXT)");
    conn.exec("INSERT INTO t VALUES ('kept')");
    auto pages = conn.prepare("PRAGMA page_count");
    pages.step();
    conn.exec("PRAGMA max_page_count = " + std::to_string(pages.int64(0)));
    runtime::note_write_succeeded(path);
  }
  void free() { conn.exec("PRAGMA max_page_count = 1000000"); }
  const std::string big = std::string(64 << 10, 'x');
};

TEST(FullDatabase, AWriteWithoutRoomIsNotedWhicheverWayItRuns) {
  const std::vector<std::pair<const char*, std::function<void(FullDatabase&)>>> ways = {
      {"prepared statement",
       [](FullDatabase& f) { f.conn.prepare("INSERT INTO t VALUES (?1)").bind(1, f.big).run(); }},
      {"plain execution", [](FullDatabase& f) {
         f.conn.exec("INSERT INTO t VALUES ('" + f.big + "')");
       }}};
  for (const auto& [name, write] : ways) {
    SCOPED_TRACE(name);
    FullDatabase f;
    try {
      write(f);
      ADD_FAILURE() << "the write found room";
    } catch (const sqlite::SqliteError& e) {
      EXPECT_EQ(e.primary_code(), SQLITE_FULL) << e.what();
    }
    EXPECT_TRUE(noted(f.path));
    f.free();
    f.conn.exec("INSERT INTO t VALUES ('after')");
    EXPECT_FALSE(noted(f.path));
  }
}

TEST(FullDatabase, OnlyACommittedChangeProvesThereIsRoomAgain) {
  struct Case {
    const char* name;
    std::function<void(FullDatabase&)> write;
    bool proves_room;
  };
  const std::vector<Case> cases = {
      {"an update that changes no row",
       [](FullDatabase& f) { f.conn.prepare("UPDATE t SET v = 'y' WHERE v = 'absent'").run(); },
       false},
      {"a change inside a transaction that is rolled back",
       [](FullDatabase& f) {
         sqlite::Transaction tx(f.conn);
         f.conn.prepare("DELETE FROM t").run();
       },
       false},
      {"a transaction that changes nothing",
       [](FullDatabase& f) {
         sqlite::Transaction tx(f.conn);
         f.conn.prepare("DELETE FROM t WHERE v = 'absent'").run();
         tx.commit();
       },
       false},
      {"a committed transaction that changes a row",
       [](FullDatabase& f) {
         sqlite::Transaction tx(f.conn);
         f.conn.prepare("DELETE FROM t").run();
         tx.commit();
       },
       true},
      {"a change outside a transaction",
       [](FullDatabase& f) { f.conn.prepare("DELETE FROM t").run(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullDatabase f;
    EXPECT_THROW(f.conn.exec("INSERT INTO t VALUES ('" + f.big + "')"), sqlite::SqliteError);
    ASSERT_TRUE(noted(f.path));
    c.write(f);
    EXPECT_EQ(noted(f.path), !c.proves_room);
    runtime::note_write_succeeded(f.path);
  }
}

}  // namespace
}  // namespace qm::testing
