// The index database: creation, the tokenizer check, and recreation of a
// corrupt file while other threads hold connections to it.
#include "store/index_db.h"
#include "store/index_reads.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/error_chain.h"
#include "sqlite/sqlite_error.h"
#include "support/db_fixture.h"
#include "support/wait.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

std::string fts_sql(const std::filesystem::path& p) {
  return sql(p, "SELECT sql FROM sqlite_master WHERE name = 'repo_file_fts'");
}

TEST(IndexDbOpen, NewFileGetsSchemaTableAndMeta) {
  struct Case {
    bool word;
    const char* tokenizer;
  } cases[] = {{false, "trigram"}, {true, "unicode61 remove_diacritics 0 tokenchars '_$'"}};
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "cache/deep/index.db";
    LogCapture log;
    store::open_index_db(path, c.word);
    auto text = log.text();
    EXPECT_NE(text.find("INFO applied index schema migration v1"), std::string::npos);
    EXPECT_EQ(text.find("search tokenizer changed"), std::string::npos);
    EXPECT_EQ(sql(path, "PRAGMA user_version"), "1\n");
    EXPECT_EQ(sql(path,
                  "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND "
                  "name NOT LIKE 'repo_file_fts_%' ORDER BY name"),
              "table|meta\ntable|repo_file\ntable|repo_file_fts\nindex|repo_file_pending\n"
              "index|repo_file_repo\ntable|repo_index_state\n");
    EXPECT_EQ(fts_sql(path), std::string("CREATE VIRTUAL TABLE repo_file_fts USING fts5(\n"
                                         "  path, body,\n"
                                         "  content='', contentless_delete=1,\n"
                                         "  tokenize=\"") +
                                 c.tokenizer + "\"\n)\n");
    EXPECT_EQ(sql(path, "SELECT key, value FROM meta"),
              std::string("fts_tokenizer|") + c.tokenizer + "\n");
    EXPECT_EQ(sql(path, "PRAGMA journal_mode"), "wal\n");
  }
}

void seed_files(const std::filesystem::path& path) {
  sql(path,
      "INSERT INTO repo_file (id, repo_id, path, size, mtime_ns, indexed, body_bytes) VALUES "
      "  (1, 1, 'a.rs', 10, 1, 1, 10), (2, 1, 'b.rs', 20, 1, 1, 20);"
      "INSERT INTO repo_file_fts (rowid, path, body) VALUES (1, 'a.rs', 'fn main');"
      "INSERT INTO repo_index_state (repo_id, generation, files_total, files_indexed, "
      "  bytes_indexed, last_scan_ms, last_scan_at, partial, first_scan_done) "
      "  VALUES (1, 7, 2, 2, 30, 15, 'then', 1, 1);");
}

TEST(IndexDbOpen, SameTokenizerChangesNothing) {
  TempDir dir;
  auto path = dir / "index.db";
  store::open_index_db(path, false);
  seed_files(path);
  LogCapture log;
  store::open_index_db(path, false);
  auto text = log.text();
  EXPECT_EQ(text.find("applied index schema"), std::string::npos);
  EXPECT_EQ(text.find("search tokenizer changed"), std::string::npos);
  EXPECT_EQ(sql(path, "SELECT rowid FROM repo_file_fts WHERE repo_file_fts MATCH 'main'"), "1\n");
  EXPECT_EQ(sql(path, "SELECT sum(indexed) FROM repo_file"), "2\n");
}

TEST(IndexDbOpen, ChangedTokenizerRebuildsAndResetsCounters) {
  struct Case {
    const char* name;
    const char* before;  // SQL run on the trigram file before reopening with the word tokenizer
  } cases[] = {
      {"switched", ""},
      {"meta row missing", "DELETE FROM meta"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "index.db";
    store::open_index_db(path, false);
    seed_files(path);
    if (*c.before) sql(path, c.before);
    LogCapture log;
    store::open_index_db(path, true);
    auto text = log.text();
    EXPECT_NE(text.find("INFO search tokenizer changed -> rebuilding index"), std::string::npos)
        << c.name;
    EXPECT_EQ(sql(path, "SELECT indexed FROM repo_file ORDER BY id"), "0\n0\n") << c.name;
    EXPECT_EQ(sql(path,
                  "SELECT generation, files_total, files_indexed, bytes_indexed, "
                  "last_scan_ms, last_scan_at, partial, first_scan_done FROM repo_index_state"),
              "7|2|0|0|15|then|1|0\n")
        << c.name;
    EXPECT_EQ(sql(path, "SELECT value FROM meta WHERE key = 'fts_tokenizer'"),
              "unicode61 remove_diacritics 0 tokenchars '_$'\n")
        << c.name;
    EXPECT_EQ(sql(path, "SELECT count(*) FROM repo_file_fts WHERE repo_file_fts MATCH 'main'"),
              "0\n")
        << c.name;
  }
}

// The full-text table gathers terms up to its own limit however its table came
// to be: made new, left by an older server without the setting, or dropped
// and made again for another tokenizer.
TEST(IndexDbOpen, TheTableKeepsItsPendingTermsLimit) {
  struct Case {
    const char* name;
    const char* before;  // SQL run on a trigram file before it is opened again
    bool word;
  } cases[] = {
      {"new file", nullptr, false},
      {"made without the setting", "DELETE FROM repo_file_fts_config WHERE k = 'hashsize'", false},
      {"tokenizer changed", "", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "index.db";
    store::open_index_db(path, false);
    if (c.before) {
      if (*c.before) sql(path, c.before);
      store::open_index_db(path, c.word);
    }
    EXPECT_EQ(sql(path, "SELECT v FROM repo_file_fts_config WHERE k = 'hashsize'"), "2097152\n")
        << c.name;
  }
}

// A connection of the running pool keeps its prepared search statement while
// another opening rebuilds the full-text table for a new tokenizer: the kept
// statement is the same one afterwards and reads the new table.
TEST(IndexDbOpen, AKeptStatementSurvivesTheTokenizerRebuild) {
  TempDir dir;
  auto path = dir / "index.db";
  auto pool = store::open_index_db(path, false, sqlite::PoolOptions{.max_size = 1});
  seed_files(path);
  auto conn = pool->get();
  const std::string search = "SELECT rowid FROM repo_file_fts WHERE repo_file_fts MATCH ?1";
  auto matches = [&](const std::string& text, sqlite3_stmt** handle) {
    auto st = conn->prepare(search);
    st.bind(1, text);
    *handle = st.handle();
    std::string rows;
    while (st.step()) rows += std::to_string(st.int64(0)) + "\n";
    return rows;
  };
  sqlite3_stmt* before = nullptr;
  ASSERT_EQ(matches("main", &before), "1\n");

  store::open_index_db(path, true);  // drops and recreates the table
  sqlite3_stmt* after = nullptr;
  EXPECT_EQ(matches("main", &after), "");
  EXPECT_EQ(after, before);
  sql(path, "INSERT INTO repo_file_fts (rowid, path, body) VALUES (2, 'b.rs', 'fn main_loop');");
  // Words now: "main" no longer matches inside "main_loop".
  EXPECT_EQ(matches("main", &after), "");
  EXPECT_EQ(matches("main_loop", &after), "2\n");
  EXPECT_EQ(after, before);
}

TEST(IndexDbOpen, MissingTableIsCreatedWithoutResets) {
  TempDir dir;
  auto path = dir / "index.db";
  store::open_index_db(path, false);
  seed_files(path);
  sql(path, "DROP TABLE repo_file_fts");
  LogCapture log;
  store::open_index_db(path, false);
  EXPECT_EQ(log.text().find("search tokenizer changed"), std::string::npos);
  EXPECT_EQ(sql(path, "SELECT sum(indexed) FROM repo_file"), "2\n");
  EXPECT_NE(fts_sql(path).find("tokenize=\"trigram\""), std::string::npos);
}

// While running: a corrupt file is deleted and made again, under the gate.
class IndexRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "index.db";
    sqlite::PoolOptions options;
    options.connection_timeout = 2s;
    original = store::open_index_db(path, false, options);
    index.emplace(path, original, false, options, drain);
    seed_files(path);
  }
  // True once a rebuild has closed the gate and the old pool, which then keeps
  // only the connections still checked out.
  bool gate_closed_with(std::size_t held) const { return original->state().connections == held; }

  sqlite::SqliteError corrupt{SQLITE_CORRUPT, "database disk image is malformed"};
  std::chrono::milliseconds drain = 1500ms;  // how long a rebuild waits for connections
  TempDir dir;
  std::filesystem::path path;
  std::shared_ptr<sqlite::Pool> original;
  std::optional<store::IndexDb> index;
};

// A rebuild that waits for the old file's connections as long as any test runs.
class PatientIndexRebuild : public IndexRebuild {
 protected:
  PatientIndexRebuild() { drain = 1h; }
};

TEST_F(IndexRebuild, CorruptionRecreatesTheFileAndRaisesTheCounter) {
  std::atomic<std::uint64_t> seen{0};
  index->rebuilds().subscribe([&](std::uint64_t v) { seen = v; });
  LogCapture log;
  EXPECT_FALSE(store::index_damaged(*index));
  store::rebuild_corrupt_index_db(*index, corrupt);
  auto text = log.text();
  EXPECT_NE(text.find("WARN rebuilding corrupt index database path=" + path.string()),
            std::string::npos)
      << text;
  EXPECT_EQ(index->rebuilds().value(), 1u);
  EXPECT_EQ(seen.load(), 1u);
  EXPECT_FALSE(store::index_damaged(*index));  // the fresh file is in place
  auto conn = store::index_conn(*index);
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM repo_file"), 0);
  EXPECT_EQ(conn->query_text("PRAGMA quick_check"), "ok");
}

TEST_F(IndexRebuild, OtherErrorsChangeNothing) {
  store::rebuild_corrupt_index_db(*index, sqlite::SqliteError(SQLITE_BUSY, "database is locked"));
  store::rebuild_corrupt_index_db(*index, std::runtime_error("database disk image is malformed"));
  EXPECT_EQ(index->rebuilds().value(), 0u);
  EXPECT_FALSE(store::index_damaged(*index));
  EXPECT_EQ(store::index_conn(*index)->query_int64("SELECT count(*) FROM repo_file"), 2);
}

// A writer that holds a connection of the old file while the rebuild starts:
// the rebuild waits for it, so nothing of the old file reaches the new one and
// SQLite's clean-up of the old file cannot remove the new file's companions.
TEST_F(PatientIndexRebuild, WaitsForAWriterOnTheOldFile) {
  std::promise<void> holding;
  std::promise<void> release;
  auto writer = std::async(std::launch::async, [&] {
    auto conn = store::index_conn(*index);
    holding.set_value();
    release.get_future().wait();
    conn->exec(
        "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO repo_file (id, repo_id, path, size, mtime_ns) "
        "SELECT i, 1, 'f' || i, 1, 1 FROM n");
  });
  holding.get_future().wait();
  auto rebuild =
      std::async(std::launch::async, [&] { store::rebuild_corrupt_index_db(*index, corrupt); });
  EXPECT_TRUE(eventually([&] { return gate_closed_with(1); }));
  EXPECT_EQ(rebuild.wait_for(0s), std::future_status::timeout);  // held back by the writer
  EXPECT_TRUE(store::index_damaged(*index));                        // until the rebuild is done
  release.set_value();
  writer.get();
  rebuild.get();

  EXPECT_EQ(index->rebuilds().value(), 1u);
  auto conn = store::index_conn(*index);
  conn->exec("INSERT INTO repo_file (repo_id, path, size, mtime_ns) VALUES (2, 'new', 1, 1)");
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM repo_file"), 1);
  EXPECT_EQ(conn->query_text("PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));
}

// A job that holds one connection and asks for a second while a rebuild waits
// would deadlock both; the rebuild gives up after its bound instead.
TEST_F(IndexRebuild, GivesUpRatherThanDeadlockWithAHolderWantingASecondConnection) {
  std::promise<void> holding;
  std::promise<void> gate_closed;
  auto job = std::async(std::launch::async, [&] {
    auto first = store::index_conn(*index);
    holding.set_value();
    gate_closed.get_future().wait();
    auto second = store::index_conn(*index);
    return second->query_int64("SELECT count(*) FROM repo_file");
  });
  holding.get_future().wait();
  LogCapture log;
  auto rebuild =
      std::async(std::launch::async, [&] { store::rebuild_corrupt_index_db(*index, corrupt); });
  EXPECT_TRUE(eventually([&] { return gate_closed_with(1); }));
  gate_closed.set_value();
  rebuild.get();
  auto text = log.text();
  EXPECT_EQ(job.get(), 2);  // the old file, untouched
  EXPECT_NE(text.find("ERROR failed to rebuild index database"), std::string::npos) << text;
  EXPECT_EQ(index->rebuilds().value(), 0u);
  EXPECT_TRUE(store::index_damaged(*index));  // still, until a later rebuild succeeds
  EXPECT_EQ(store::index_conn(*index)->query_int64("SELECT count(*) FROM repo_file"), 2);
}

// The index pass that meets the corruption still holds its connection; handed
// in, it is given back first, so the rebuild need not wait for its own caller.
TEST_F(IndexRebuild, CallerHandsInItsOwnConnection) {
  LogCapture log;
  {
    auto conn = store::index_conn(*index);
    try {
      conn->exec("UPDATE repo_file SET indexed = 0");
      throw corrupt;  // as the next statement would report it
    } catch (const std::exception& e) {
      store::rebuild_corrupt_index_db(*index, e, std::move(conn));
    }
  }
  auto text = log.text();
  EXPECT_EQ(text.find("waiting for index connections"), std::string::npos) << text;
  EXPECT_EQ(text.find("failed to rebuild"), std::string::npos) << text;
  EXPECT_EQ(index->rebuilds().value(), 1u);
  EXPECT_EQ(store::index_conn(*index)->query_int64("SELECT count(*) FROM repo_file"), 0);
}

// A rebuild that deleted the file but could not create it again keeps no pool
// on the path (it would open whatever lies there); the failure it leaves makes
// the next index failure try again.
TEST_F(IndexRebuild, FailedReopenIsTriedAgainAtTheNextFailure) {
  // Something the rebuild can neither delete nor open as a database.
  store::remove_database_files(path);
  std::filesystem::create_directories(path / "in-the-way");
  LogCapture log;
  store::rebuild_corrupt_index_db(*index, corrupt);
  auto text = log.text();
  EXPECT_NE(text.find("ERROR failed to rebuild index database path=" + path.string()),
            std::string::npos)
      << text;
  EXPECT_EQ(index->rebuilds().value(), 0u);
  EXPECT_TRUE(store::index_damaged(*index));
  EXPECT_THROW(original->get(), sqlite::PoolClosed);  // the old pool stays shut

  std::optional<store::IndexUnavailable> unavailable;
  try {
    store::index_conn(*index);
    FAIL() << "no connection while the file cannot be created";
  } catch (const store::IndexUnavailable& e) {
    const auto* cause = base::find_in_chain<sqlite::SqliteError>(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->primary_code(), SQLITE_CANTOPEN);
    unavailable = e;
  }

  std::filesystem::remove_all(path);  // whatever blocked the path is gone
  store::rebuild_corrupt_index_db(*index, *unavailable);
  EXPECT_EQ(index->rebuilds().value(), 1u);
  EXPECT_FALSE(store::index_damaged(*index));
  auto conn = store::index_conn(*index);
  EXPECT_EQ(conn->query_int64("PRAGMA user_version"), 1);
  EXPECT_EQ(conn->query_int64("SELECT count(*) FROM repo_file"), 0);
}

}  // namespace
}  // namespace qm::testing
