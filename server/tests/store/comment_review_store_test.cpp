// The comment and review stores on a real, migrated main database file: row
// mapping, the review query's derived columns, adoption, the all-or-nothing
// insert and the clash retry of server-made ids.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "sqlite/sqlite_error.h"
#include "sqlite/transaction.h"
#include "store/anchor_ctx.h"
#include "store/comments.h"
#include "store/fresh_id.h"
#include "store/main_db.h"
#include "store/repo_queries.h"
#include "store/reviews.h"
#include "support/db_fixture.h"

namespace qm::testing {
namespace {

// The key and the branch are separate fields. The tests below show that the active review and
// adoption are looked up by key, whatever the branch.
View branch_view(std::string key, std::optional<std::string> branch = std::nullopt) {
  return View{std::move(key), std::move(branch), ViewKind::Branch};
}

// Gives each test a database file of its own with two registered repositories, since a comment
// must name an existing one. The order of the members matters: they are destroyed in reverse, so
// the pooled connection goes before the database it came from, and the directory goes after both.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    main.emplace(store::open_main_db(storage_config(dir).main_db_settings()));
    conn.emplace(main->conn());
    repo = store::upsert_repo(c(), "demo", 1, "demo", "demo").id;
    other_repo = store::upsert_repo(c(), "other", 1, "other", "other").id;
  }
  // The id source is set through a free function and outlives the test, while the lambda one test
  // installs refers to that test's locals. Left in place, it would be called with dangling
  // references by whichever test next needs an id.
  void TearDown() override { store::set_id_source(nullptr); }
  // The first dereference opens the optional, the second the pooled connection.
  sqlite::Connection& c() { return **conn; }

  // Inserts a comment with fixed file, side and line and returns the id it was stored under, which
  // need not be the client id passed in. The author is left unset.
  std::string add_comment(const View& view, const std::string& body = "b",
                          const std::string& now = "2026-01-01T00:00:01Z",
                          std::optional<std::string> client_id = std::nullopt) {
    store::NewComment n;
    n.view = view;
    n.file = "a.c";
    n.side = "new";
    n.line = 3;
    n.body = body;
    n.client_id = std::move(client_id);
    return store::insert_comment(c(), repo, n, std::nullopt, now);
  }
  // Writes the link row directly, so that a test can put one comment into several reviews.
  void link(const std::string& review, const std::string& comment) {
    c().execute("INSERT INTO review_comment (review_id, comment_id) VALUES (?1, ?2)", review,
                comment);
  }
  // Written as plain SQL so that the test sets the reply's time, which the activity checks depend
  // on.
  void reply(const std::string& comment, const std::string& at) {
    c().execute(
        "INSERT INTO review_message (id, comment_id, author, body, commit_sha, created_at) "
        "VALUES (?1, ?2, 'human', 'r', NULL, ?3)",
        store::fresh_id(), comment, at);
  }
  // A query without a value gives -1, which cannot be taken for a count of zero.
  std::int64_t sql_count(const std::string& query) { return c().query_int64(query).value_or(-1); }
  // ASSERT_TRUE needs a function returning void, so a missing review is recorded as a failure and
  // an empty one is returned for the caller to go on with.
  store::Review review(const std::string& id) {
    auto r = store::get_review(c(), id);
    EXPECT_TRUE(r.has_value()) << id;
    return r.value_or(store::Review{});
  }

  TempDir dir;
  std::optional<store::MainDb> main;
  std::optional<sqlite::PooledConnection> conn;
  std::int64_t repo = 0;
  std::int64_t other_repo = 0;
};

TEST_F(Store, ClientIdsOfEightToSixtyFourIdBytesAreKeptOthersReplaced) {
  const std::string at64(64, 'a');
  // The refused ids break the length rule, with 7, 65 or 0 bytes, or hold a character other than
  // an ASCII letter, a digit or a hyphen. An underscore is refused too.
  struct Case {
    std::optional<std::string> client_id;
    bool kept;
  } cases[] = {
      {"abcdefgh", true},  {"A-1-b-2-", true},       {at64, true},          {"abcdefg", false},
      {at64 + "a", false}, {"abc_defg", false},      {"abc.defg", false},   {"abcd efg", false},
      {"abcdéfgh", false}, {std::string(""), false}, {std::nullopt, false},
  };
  for (const auto& k : cases) {
    const std::string id = add_comment(branch_view("main"), "b", "t", k.client_id);
    if (k.kept) {
      EXPECT_EQ(id, *k.client_id);
    } else {
      // A refused client id is no error: the store makes an id of its own, and the comment must be
      // found under it.
      EXPECT_NE(id, k.client_id.value_or(""));
      EXPECT_TRUE(store::get_comment(c(), id).has_value()) << id;
    }
  }
}

TEST_F(Store, RowsMapWithTheirFallbacks) {
  const std::string id = add_comment(branch_view("main", "feature"));
  auto got = store::get_comment(c(), id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view.kind, ViewKind::Branch);
  EXPECT_EQ(got->view.branch, "feature");
  // The label is made from the kind and the key; the branch "feature" has no part in it.
  EXPECT_EQ(got->view_label, "branch main");
  EXPECT_EQ(got->line, 3);
  EXPECT_FALSE(got->author);
  EXPECT_EQ(got->created_at, got->updated_at);
  EXPECT_EQ(store::comment_repo_id(c(), id), repo);
  EXPECT_FALSE(store::get_comment(c(), "nope"));
  EXPECT_FALSE(store::comment_repo_id(c(), "nope"));

  // A kind outside the eight (what a merge review stores) reads as branch.
  c().execute("UPDATE comment SET view_kind = 'merge', view_key = 'x+y', line = NULL WHERE id = ?1",
              id);
  got = store::get_comment(c(), id);
  EXPECT_EQ(got->view.kind, ViewKind::Branch);
  // The update above touched only the kind, key and line, yet the label has followed, so it is
  // worked out from the key on reading.
  EXPECT_EQ(got->view_label, "branch x+y");
  EXPECT_FALSE(got->line);

  // A mistyped NOT NULL column fails the row rather than reading half of it;
  // a mistyped anchor_ctx only reads as empty.
  c().execute("UPDATE comment SET anchor_ctx = x'5b5d' WHERE id = ?1", id);
  // The blob holds the bytes of "[]" but is not of type text. What counts here is that the read
  // does not throw, as the one for body does below.
  EXPECT_EQ(store::get_comment(c(), id)->anchor_ctx, "[]");
  // SQLite's NOT NULL lets a blob into a text column unconverted, so the wrong type is noticed
  // only when the row is read.
  c().execute("UPDATE comment SET body = x'00' WHERE id = ?1", id);
  EXPECT_THROW(store::get_comment(c(), id), sqlite::ColumnError);
}

TEST_F(Store, AnchorContextsReadAsCanonicalArraysOrEmpty) {
  // Nesting is accepted up to 128 levels; this value has 129 and reads as empty.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::string deepest_allowed = std::string(128, '[') + std::string(128, ']');
  // The canonical flag says that the stored text is already exactly what a read gives back. It is
  // false both for arrays that get rewritten, with keys sorted, spaces dropped, needless escapes
  // undone, -0 turned to 0 and the last of two equal keys kept, and for text that is no acceptable
  // array and reads as "[]".
  struct Case {
    std::string stored;
    std::string read;
    bool canonical;
  } cases[] = {
      {"[]", "[]", true},
      {R"([{"a":{"c":2,"d":1},"b":1}])", R"([{"a":{"c":2,"d":1},"b":1}])", true},
      {R"([{"b":1,"a":{"d":1,"c":2}}])", R"([{"a":{"c":2,"d":1},"b":1}])", false},
      {R"([ 1, "x" ])", R"([1,"x"])", false},
      {R"(["tab\tquote\"ctl\u001f","é"])", R"(["tab\tquote\"ctl\u001f","é"])", true},
      {R"(["\u0041"])", R"(["A"])", false},
      {R"([1.5,-0,true,null])", R"([1.5,0,true,null])", false},
      {R"([-12,0,123456789012345678])", R"([-12,0,123456789012345678])", true},
      {R"([{"a":1,"a":2}])", R"([{"a":2}])", false},
      {"not json", "[]", false},
      {"{}", "[]", false},
      {R"("[]")", "[]", false},
      {"", "[]", false},
      {"[1]x", "[]", false},
      {deepest_allowed, deepest_allowed, true},
      {deep, "[]", false},
      {std::string(100000, '[') + std::string(100000, ']'), "[]", false},
  };
  const std::string id = add_comment(branch_view("main"));
  for (const auto& k : cases) {
    EXPECT_EQ(store::is_canonical_json_array(k.stored), k.canonical) << k.stored.substr(0, 40);
    // Stored by plain SQL, so that the raw text reaches the column as it stands and the read alone
    // has to deal with it.
    c().execute("UPDATE comment SET anchor_ctx = ?2 WHERE id = ?1", id, k.stored);
    EXPECT_EQ(store::get_comment(c(), id)->anchor_ctx, k.read) << k.stored.substr(0, 40);
  }
}

TEST_F(Store, FlagsMoveUpdatedAtExceptOrphaned) {
  // The date lies far back because set_resolved takes no time argument: whatever present time it
  // writes must compare greater. These timestamps sort as text in order of time.
  const std::string id = add_comment(branch_view("main"), "b", "2000-01-01T00:00:00Z");
  store::set_orphaned(c(), id, true);
  auto got = store::get_comment(c(), id);
  EXPECT_TRUE(got->orphaned);
  EXPECT_EQ(got->updated_at, "2000-01-01T00:00:00Z");
  store::set_resolved(c(), id, true);
  got = store::get_comment(c(), id);
  EXPECT_TRUE(got->resolved);
  EXPECT_GT(got->updated_at, "2000-01-01T00:00:00Z");
  // The body keeps its outer spaces. The time passed is earlier than the one set_resolved has just
  // written and is still stored as given.
  store::update_body(c(), id, " new ", "2001-01-01T00:00:00Z");
  got = store::get_comment(c(), id);
  EXPECT_EQ(got->body, " new ");
  EXPECT_EQ(got->updated_at, "2001-01-01T00:00:00Z");
}

TEST_F(Store, DerivedColumnsFollowLinksResolutionRepliesAndPointers) {
  const std::string a = add_comment(branch_view("main"), "a", "2026-01-01T00:00:01Z");
  const std::string b = add_comment(branch_view("main"), "b", "2026-01-01T00:00:02Z");
  const std::string r1 =
      store::insert_review(c(), repo, branch_view("main"), "2026-01-01T00:00:03Z");
  const std::string r2 = store::insert_review(c(), repo, branch_view("x"), "2026-01-01T00:00:04Z");
  // Comment a belongs to r1 alone and b to both reviews, so a reply on b must show up in each.
  link(r1, a);
  link(r1, b);
  link(r2, b);

  auto one = review(r1);
  EXPECT_EQ(one.comment_count, 2);
  EXPECT_EQ(one.unresolved_count, 2);
  EXPECT_EQ(one.last_activity_at, one.created_at);  // no replies yet
  EXPECT_FALSE(one.is_active_target);
  EXPECT_FALSE(one.title);
  EXPECT_EQ(one.status, "active");

  store::set_resolved(c(), a, true);
  // Resolving lowers only the unresolved count; the comment still counts as part of the review.
  EXPECT_EQ(review(r1).comment_count, 2);
  EXPECT_EQ(review(r1).unresolved_count, 1);

  // A new comment linked later does not count as activity; a reply on a
  // shared comment does, for every review that holds it.
  const std::string late = add_comment(branch_view("main"), "c", "2026-06-01T00:00:00Z");
  link(r1, late);
  EXPECT_EQ(review(r1).last_activity_at, "2026-01-01T00:00:03Z");
  reply(b, "2026-02-01T00:00:00Z");
  EXPECT_EQ(review(r1).last_activity_at, "2026-02-01T00:00:00Z");
  EXPECT_EQ(review(r2).last_activity_at, "2026-02-01T00:00:00Z");

  // Listing sorts by it; a review without replies does not sink to the end.
  const std::string r3 = store::insert_review(c(), repo, branch_view("y"), "2026-03-01T00:00:00Z");
  // The newest activity comes first: r3 has no replies and counts by its creation in March, after
  // the February reply. r1 and r2 share that reply's time, so their order is left unchecked.
  std::vector<std::string> order;
  for (const auto& r : store::list_repo_reviews(c(), repo)) order.push_back(r.id);
  EXPECT_EQ(order[0], r3);
  EXPECT_EQ(order.size(), 3u);

  // A pointer to an archived review: a target, but not the stream's active review.
  store::set_active_review(c(), repo, branch_view("main"), r1, "t");
  // Asked for with a branch the pointer was not set with, the lookup still finds r1, as only the
  // key has to match.
  EXPECT_EQ(store::active_review_id(c(), repo, branch_view("main", "other")), r1);
  c().execute("UPDATE review SET status = 'archived' WHERE id = ?1", r1);
  // The flag follows the pointer alone, while active_review_id also wants the review to be active,
  // so archiving r1 parts the two.
  EXPECT_TRUE(review(r1).is_active_target);
  EXPECT_FALSE(store::active_review_id(c(), repo, branch_view("main")));

  // Deleting a comment takes its links and thread; the reviews stay.
  store::delete_comment(c(), b);
  // b was r2's only comment, and the reply on it the only one in the database, so the count drops
  // to zero and the activity falls back to the creation time.
  EXPECT_EQ(review(r2).comment_count, 0);
  EXPECT_EQ(review(r2).last_activity_at, review(r2).created_at);
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM review_message"), 0);

  // An id that names no review.
  EXPECT_FALSE(store::get_review(c(), "nope"));
  EXPECT_FALSE(store::load_review_detail(c(), "nope"));
  EXPECT_FALSE(store::review_repo_id(c(), "nope"));
  EXPECT_FALSE(store::review_status(c(), "nope"));
  EXPECT_TRUE(store::review_comment_ids(c(), "nope").empty());
}

TEST_F(Store, AdoptionTakesLooseCommentsOfTheViewWhateverTheirBranch) {
  const std::string loose = add_comment(branch_view("main", "f1"), "loose", "2026-01-01T00:00:01Z");
  const std::string no_branch = add_comment(branch_view("main"), "nb", "2026-01-01T00:00:02Z");
  // Held by a review that gets archived below. A link to an archived review still counts, so this
  // comment is not loose and must not be adopted.
  const std::string archived_one = add_comment(branch_view("main"), "held", "2026-01-01T00:00:03Z");
  const std::string other_key = add_comment(branch_view("main2"), "k", "2026-01-01T00:00:04Z");
  const std::string old = store::insert_review(c(), repo, branch_view("main"), "t");
  link(old, archived_one);
  c().execute("UPDATE review SET status = 'archived' WHERE id = ?1", old);

  // The view's branch f2 matches neither loose comment, one being on f1 and the other on none;
  // both are adopted because their key is "main".
  const std::string fresh = store::create_review_adopting_comments(
      c(), repo, branch_view("main", "f2"), "2026-02-02T00:00:00Z");
  EXPECT_EQ(store::review_comment_ids(c(), fresh), (std::vector<std::string>{loose, no_branch}));
  // Creating the review also makes it the active one for the view.
  EXPECT_EQ(store::active_review_id(c(), repo, branch_view("main")), fresh);
  auto detail = store::load_review_detail(c(), fresh);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->review.view.branch, "f2");
  EXPECT_EQ(detail->review.created_at, "2026-02-02T00:00:00Z");
  EXPECT_EQ(detail->rows.size(), 2u);
  EXPECT_TRUE(detail->merged_from.empty());
  // "main2" begins with "main" but is another key, so its comment stays without a review.
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM review_comment WHERE comment_id = '" + other_key + "'"),
            0);
}

TEST_F(Store, ABatchWithOneFailingCommentLeavesNone) {
  const std::string r = store::insert_review(c(), repo, branch_view("main"), "t");
  add_comment(branch_view("main"), "taken", "t", std::string("taken-id"));
  std::vector<store::NewComment> batch(3);
  for (auto& n : batch) {
    n.view = branch_view("main");
    n.file = "f";
    n.side = "new";
    n.body = "x";
  }
  // The clash sits in the last entry, so the first two have been inserted by then and must be
  // undone.
  batch[2].client_id = "taken-id";
  EXPECT_THROW(store::insert_comments_into_review(c(), repo, r, "agent", batch),
               sqlite::SqliteError);
  // The failed call must not leave its transaction open, as the same connection is used for the
  // next batch.
  EXPECT_FALSE(c().in_transaction());
  // The one comment left is the one that already held the id.
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM comment"), 1);
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM review_comment"), 0);

  batch[2].client_id.reset();
  auto detail = store::insert_comments_into_review(c(), repo, r, "agent", batch);
  ASSERT_EQ(detail.rows.size(), 3u);
  EXPECT_EQ(detail.rows[0].comment.author, "agent");
  EXPECT_EQ(detail.rows[0].comment.created_at, detail.rows[2].comment.created_at);
  // An empty batch is accepted and returns the review as it stands, with its three rows.
  EXPECT_EQ(store::insert_comments_into_review(c(), repo, r, "agent", {}).rows.size(), 3u);
}

TEST_F(Store, AMadeIdThatIsTakenIsDrawnAgainUpToTheLimit) {
  const std::string taken = add_comment(branch_view("main"));
  const std::string review_taken = store::insert_review(c(), repo, branch_view("main"), "t");
  std::vector<std::string> queue;
  std::size_t next = 0;
  // Hands out the queued ids first and then "fresh-N", where N is the number of ids drawn before
  // it, so the id a row ends up with tells how many clashes came first. Both variables are
  // captured by reference; a test step that refills the queue must also set next back to 0.
  store::set_id_source([&] {
    return next < queue.size() ? queue[next++] : std::string("fresh-") + std::to_string(next++);
  });

  // Inside a transaction: the clash aborts only its statement.
  sqlite::Transaction tx(c());
  queue = {taken, taken};
  next = 0;
  // Draws 0 and 1 give the taken id and clash; draw 2 finds the queue used up and gives "fresh-2".
  EXPECT_EQ(add_comment(branch_view("main")), "fresh-2");
  queue = {review_taken};
  next = 0;
  // Reviews draw from the same source: one clash, then "fresh-1".
  EXPECT_EQ(store::insert_review(c(), repo, branch_view("main"), "t"), "fresh-1");
  tx.commit();
  // The first comment and "fresh-2": the clashing attempts left no rows.
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM comment"), 2);

  // Five clashes in a row give up with the primary-key failure.
  queue.assign(store::kFreshIdAttempts, taken);
  next = 0;
  try {
    add_comment(branch_view("main"));
    ADD_FAILURE() << "no failure";
  } catch (const sqlite::SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  // Other failures are not retried: an unknown repository fails its foreign key at once.
  queue = {"k1", "k2"};
  next = 0;
  store::NewComment n;
  n.view = branch_view("main");
  EXPECT_THROW(store::insert_comment(c(), 4242, n, std::nullopt, "t"), sqlite::SqliteError);
  // One id drawn means a single attempt; a retry would have taken "k2" as well.
  EXPECT_EQ(next, 1u);
}

}  // namespace
}  // namespace qm::testing
