// A comment edit on a real, migrated main database file: its writes land
// together or not at all.
#include "reviews/comment_writes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sqlite/sqlite_error.h"
#include "store/comments.h"
#include "store/main_db.h"
#include "store/repo_queries.h"
#include "support/db_fixture.h"

namespace qm::testing {
namespace {

class CommentEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    main.emplace(store::open_main_db(storage_config(dir).main_db_settings()));
    conn.emplace(main->conn());
    repo = store::upsert_repo(c(), "demo", 1, "demo", "demo").id;
    store::NewComment n;
    n.view = View{"main", std::string("main"), ViewKind::Branch};
    n.file = "a.c";
    n.side = "new";
    n.line = 3;
    n.body = "before";
    id = store::insert_comment(c(), repo, n, std::nullopt, "2026-01-01T00:00:01Z");
  }
  sqlite::Connection& c() { return **conn; }

  TempDir dir;
  std::optional<store::MainDb> main;
  std::optional<sqlite::PooledConnection> conn;
  std::int64_t repo = 0;
  std::string id;
};

// A write that fails after the body was changed (the resolved flag, or the
// orphaned flag after both) leaves the comment as it was: body, flags and
// time of change.
TEST_F(CommentEdit, AFailureMidwayLeavesTheCommentUnchanged) {
  const std::string columns[] = {"resolved", "orphaned"};
  for (const std::string& column : columns) {
    SCOPED_TRACE(column);
    c().exec("CREATE TRIGGER refuse BEFORE UPDATE OF " + column +
             " ON comment BEGIN SELECT RAISE(ABORT, 'refused'); END");
    reviews::CommentChanges changes;
    changes.body = "after";
    changes.resolved = true;
    changes.orphaned = true;
    EXPECT_THROW(reviews::update_comment(c(), repo, id, changes), sqlite::SqliteError);
    EXPECT_FALSE(c().in_transaction());
    auto kept = store::get_comment(c(), id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->body, "before");
    EXPECT_FALSE(kept->resolved);
    EXPECT_FALSE(kept->orphaned);
    EXPECT_EQ(kept->updated_at, "2026-01-01T00:00:01Z");
    c().exec("DROP TRIGGER refuse");
  }
  // With nothing in the way the same edit lands whole.
  reviews::CommentChanges changes;
  changes.body = "after";
  changes.resolved = true;
  changes.orphaned = true;
  const auto edited = reviews::update_comment(c(), repo, id, changes);
  EXPECT_EQ(edited.body, "after");
  EXPECT_TRUE(edited.resolved);
  EXPECT_TRUE(edited.orphaned);
}

}  // namespace
}  // namespace qm::testing
