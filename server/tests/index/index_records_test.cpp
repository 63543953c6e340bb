// The index records and queries on a real index file, under both full-text
// tokenizers: the state row reader, the file-row upsert and its rollback, the
// byte counters, and the ranked path query.
#include <gtest/gtest.h>

#include <memory>

#include "index/file_rows.h"
#include "index/index_state.h"
#include "index/path_search.h"
#include "sqlite/pool.h"
#include "sqlite/sqlite_error.h"
#include "store/index_db.h"
#include "support/temp_dir.h"

namespace qm::index {
namespace {

using testing::TempDir;

// Every TEST_P below runs twice: GetParam() goes straight into open_index_db, where false picks
// the trigram tokenizer and true the word one. A test therefore may only expect what holds under
// both.
class IndexRecords : public ::testing::TestWithParam<bool> {
 protected:
  IndexRecords() : pool_(store::open_index_db(dir_ / "index.db", GetParam())), conn_(pool_->get()) {}
  sqlite::Connection& conn() { return *conn_; }

  struct Row {
    std::int64_t id, size, mtime_ns, ctime_ns, is_binary, lines, indexed, body_bytes;
    // Whole rows are compared at once, so a column an upsert should have left alone shows up as a
    // difference too.
    bool operator==(const Row&) const = default;
  };
  std::optional<Row> row(std::int64_t repo_id, const std::string& path) {
    auto st = conn().prepare(
        "SELECT id, size, mtime_ns, ctime_ns, is_binary, lines, indexed, body_bytes "
        "FROM repo_file WHERE repo_id = ?1 AND path = ?2");
    st.bind_all(repo_id, path);
    if (!st.step()) return std::nullopt;
    return Row{st.int64(0), st.int64(1), st.int64(2), st.int64(3),
               st.int64(4), st.int64(5), st.int64(6), st.int64(7)};
  }
  // No row or a NULL gives -1, a value COUNT(*) cannot return, so a query that yields nothing
  // never passes for a real count.
  std::int64_t count(const std::string& sql) { return conn().query_int64(sql).value_or(-1); }

  // The order matters: the constructor opens the pool on a path inside dir_ and takes conn_ from
  // the pool, and destruction runs the other way, giving the connection back before the pool and
  // the folder go.
  TempDir dir_;
  std::shared_ptr<sqlite::Pool> pool_;
  sqlite::PooledConnection conn_;
};

INSTANTIATE_TEST_SUITE_P(Tokenizers, IndexRecords, ::testing::Values(false, true),
                         [](const auto& instance) { return instance.param ? "word" : "trigram"; });

TEST_P(IndexRecords, StateRowReadsByNameAndMissingRowIsZero) {
  EXPECT_EQ(read_index_state(conn(), 1), IndexState{});
  conn().execute("INSERT OR IGNORE INTO repo_index_state (repo_id) VALUES (?1)", 1);
  EXPECT_EQ(read_index_state(conn(), 1), IndexState{});

  // The counters all differ, so two columns read in each other's place would show. partial is
  // stored as 2 and must still read as true: a nonzero flag counts as set.
  conn().exec(
      "INSERT INTO repo_index_state (partial, first_scan_done, last_scan_at, last_scan_ms, "
      "  bytes_indexed, files_indexed, files_total, generation, repo_id) "
      "VALUES (2, 1, '2026-01-02T03:04:05Z', 15, 300, 4, 5, 7, 2)");
  IndexState want{7, 5, 4, 300, 15, "2026-01-02T03:04:05Z", true, true};
  EXPECT_EQ(read_index_state(conn(), 2), want);

  // Another storage class in a counter is an error, not a zero.
  conn().exec("UPDATE repo_index_state SET files_total = 'many' WHERE repo_id = 2");
  EXPECT_THROW(read_index_state(conn(), 2), sqlite::ColumnError);
  // files_total goes back to a number first, so the second throw can only come from the blob in
  // last_scan_at.
  conn().exec(
      "UPDATE repo_index_state SET files_total = 5, last_scan_at = X'00' WHERE repo_id = 2");
  EXPECT_THROW(read_index_state(conn(), 2), sqlite::ColumnError);
}

TEST_P(IndexRecords, UpsertKeepsIdsResetsIndexedAndLeavesContentColumns) {
  conn().exec(
      "INSERT INTO repo_file (id, repo_id, path, size, mtime_ns, ctime_ns, is_binary, lines, "
      "  indexed, body_bytes) VALUES "
      "  (40, 1, 'a.rs', 10, 100, 200, 1, 5, 1, 77),"
      "  (41, 2, 'b.rs', 10, 100, 200, 0, 3, 1, 30)");
  // The known path stands in the middle on purpose: ids must come back in the order of the input,
  // so ids[1] has to be the existing 40 while its neighbours get new ids.
  std::vector<ScannedFile> files = {
      {"c.rs", 3, 30, 31}, {"a.rs", 11, 110, 210}, {"b.rs", 12, 120, 220}};
  auto ids = upsert_file_rows(conn(), 1, files);

  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1], 40);
  EXPECT_EQ(row(1, "c.rs")->id, ids[0]);
  EXPECT_EQ(row(1, "b.rs")->id, ids[2]);
  EXPECT_NE(ids[2], 41) << "the same path of another repository is another row";
  EXPECT_EQ(row(1, "a.rs"), (Row{40, 11, 110, 210, 1, 5, 0, 77}));
  EXPECT_EQ(row(1, "c.rs"), (Row{ids[0], 3, 30, 31, 0, 0, 0, 0}));
  EXPECT_EQ(row(2, "b.rs"), (Row{41, 10, 100, 200, 0, 3, 1, 30}));

  // The same batch again changes nothing but the ids it reports stay.
  EXPECT_EQ(upsert_file_rows(conn(), 1, files), ids);
  EXPECT_TRUE(upsert_file_rows(conn(), 1, {}).empty());
  EXPECT_FALSE(conn().in_transaction());
}

TEST_P(IndexRecords, FailingRowRollsBackTheWholeBatch) {
  conn().exec(
      "INSERT INTO repo_file (id, repo_id, path, size, mtime_ns, ctime_ns, indexed) "
      "VALUES (5, 1, 'a.rs', 10, 100, 200, 1)");
  // The batch holds a.rs before b.rs, so the trigger strikes when a.rs may already be updated.
  // Only a rollback of the whole batch brings back its size 10 and indexed 1.
  conn().exec(
      "CREATE TEMP TRIGGER fail_second BEFORE INSERT ON repo_file WHEN NEW.path = 'b.rs' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  std::vector<ScannedFile> files = {{"a.rs", 11, 110, 210}, {"b.rs", 1, 1, 1}, {"c.rs", 1, 1, 1}};
  EXPECT_THROW(upsert_file_rows(conn(), 1, files), sqlite::SqliteError);

  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(row(1, "a.rs"), (Row{5, 10, 100, 200, 0, 0, 1, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM repo_file"), 1);

  // With the trigger gone the same batch goes through on the same connection, so the failure left
  // nothing behind that blocks later writes.
  conn().exec("DROP TRIGGER fail_second");
  EXPECT_EQ(upsert_file_rows(conn(), 1, files).size(), 3u);
}

TEST_P(IndexRecords, ByteCountersSumAndClampAtZero) {
  EXPECT_EQ(sum_body_bytes(conn(), 1), 0);
  conn().exec(
      "INSERT INTO repo_file (repo_id, path, size, mtime_ns, body_bytes) VALUES "
      "  (1, 'a', 1, 1, 10), (1, 'b', 1, 1, 20), (2, 'a', 1, 1, 5)");
  EXPECT_EQ(sum_body_bytes(conn(), 1), 30);
  EXPECT_EQ(sum_body_bytes(conn(), 3), 0);

  conn().exec("INSERT INTO repo_index_state (repo_id, bytes_indexed) VALUES (1, 100)");
  // The deltas build on each other from the stored 100: 100-30=70, 70-500 stops at 0, then 0+5=5,
  // 5+0=5, 5-5=0, and 0-1 stays 0. The return value is the number of rows touched, so a delta of 0
  // still reports 1.
  struct Case {
    std::int64_t delta, want;
  } cases[] = {{-30, 70}, {-500, 0}, {5, 5}, {0, 5}, {-5, 0}, {-1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(adjust_bytes_indexed(conn(), 1, c.delta), 1);
    EXPECT_EQ(read_index_state(conn(), 1).bytes_indexed, c.want) << c.delta;
  }
  EXPECT_EQ(adjust_bytes_indexed(conn(), 9, 10), 0) << "no state row, nothing to change";
}

TEST_P(IndexRecords, PathSearchRanksPathHitsFirstThenByPath) {
  // File 1 says "widget" three times but only in its body, file 2 once in its path, so ordering by
  // number of hits would put them the wrong way round. Files 3 and 4 have equal bodies and ids
  // against path order, which shows that ties go by path. File 5 repeats a path in another
  // repository.
  struct File {
    std::int64_t id, repo;
    const char *path, *body;
  } files[] = {
      {1, 1, "docs/notes.md", "widget here, widget there, one more widget"},
      {2, 1, "src/widget.rs", "fn main() {}"},
      {3, 1, "x/two.txt", "gadget"},
      {4, 1, "x/one.txt", "gadget"},
      {5, 2, "src/widget.rs", "widget"},
      {6, 1, "q/quotes.txt", "she said \"hi\" and it's fine"},
  };
  for (const auto& f : files) {
    conn().execute(
        "INSERT INTO repo_file (id, repo_id, path, size, mtime_ns) VALUES (?1,?2,?3,1,1)", f.id,
        f.repo, f.path);
    // The full-text row carries no repository, only the file's id as its rowid. That shared id is
    // the one link by which a hit can be limited to a repository.
    conn().execute("INSERT INTO repo_file_fts (rowid, path, body) VALUES (?1, ?2, ?3)", f.id,
                   f.path, f.body);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(search_paths(conn(), "widget", 1, 10), (V{"src/widget.rs", "docs/notes.md"}));
  EXPECT_EQ(search_paths(conn(), "widget", 1, 1), (V{"src/widget.rs"}));
  EXPECT_EQ(search_paths(conn(), "gadget", 1, 10), (V{"x/one.txt", "x/two.txt"}));
  EXPECT_EQ(search_paths(conn(), "widget", 3, 10), V{});
  // Quotes travel as bound text: an FTS5 phrase with a doubled quote inside,
  // and an apostrophe that would end an SQL literal.
  EXPECT_EQ(search_paths(conn(), "\"said \"\"hi\"\"\"", 1, 10), (V{"q/quotes.txt"}));
  EXPECT_EQ(search_paths(conn(), "\"it's\"", 1, 10), (V{"q/quotes.txt"}));
  // A malformed query surfaces as an error instead of looking like a search without hits.
  EXPECT_THROW(search_paths(conn(), "\"unterminated", 1, 10), sqlite::SqliteError);
}

}  // namespace
}  // namespace qm::index
