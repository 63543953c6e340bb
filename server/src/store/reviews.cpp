/*
 * Creates reviews, links comments to them and keeps one pointer per stream that names the review
 * collecting its new comments. Full reviews are read through kReviewQuery, which adds the counts
 * and the last activity to the stored row, and review_from_row turns the result into a Review.
 * load_review_detail builds on that: first the review, then its comment ids, then the comments
 * with their threads. A review and its pointer are separate rows, so a new review is not its
 * stream's target until set_active_review names it.
 */
#include "store/reviews.h"

#include "base/api_error.h"
#include "base/timestamp.h"
#include "sqlite/transaction.h"
#include "store/fresh_id.h"
#include "store/rows.h"

namespace qm::store {
namespace {

// The four derived columns are correlated subqueries served by the indexes on
// review_comment(comment_id), review_message(comment_id, created_at) and
// active_review(review_id). max() of two arguments is NULL when either is, so
// a review without replies falls back to its own created_at inside.
constexpr std::string_view kReviewQuery =
    "SELECT r.*,\n"
    "  (SELECT COUNT(*) FROM review_comment rc WHERE rc.review_id = r.id) AS comment_count,\n"
    "  (SELECT COUNT(*) FROM review_comment rc JOIN comment c ON c.id = rc.comment_id\n"
    "    WHERE rc.review_id = r.id AND c.resolved = 0) AS unresolved_count,\n"
    "  EXISTS(SELECT 1 FROM active_review a WHERE a.review_id = r.id) AS is_active_target,\n"
    "  max(r.created_at, COALESCE((SELECT MAX(m.created_at) FROM review_comment rc\n"
    "    JOIN review_message m ON m.comment_id = rc.comment_id WHERE rc.review_id = r.id),\n"
    "    r.created_at)) AS last_activity_at\n"
    "FROM review r";

// Only ColumnError becomes 0; other failures pass through. A 0 in a Review can therefore mean a
// column that could not be read as well as an empty set.
std::int64_t int_or_zero(const sqlite::Statement& row, std::string_view name) {
  try {
    return row.int64(name);
  } catch (const sqlite::ColumnError&) {
    return 0;
  }
}

}  // namespace

// Writing, reading and deleting a pointer all build the key here, so a change of format would
// leave pointers already stored out of reach. The kind in front keeps two views with the same key,
// say "main", apart when their kinds differ.
std::string stream_key(const View& view) {
  std::string key(view_kind_text(view.kind));
  key += ':';
  key += view.key;
  return key;
}

std::string insert_review(sqlite::Connection& conn, std::int64_t repo_id, const View& view,
                          std::string_view created_at) {
  auto st = conn.prepare(
      "INSERT INTO review (id, repo_id, title, view_kind, view_key, branch, status,\n"
      "                    merged_into, created_at)\n"
      "VALUES (?1, ?2, NULL, ?3, ?4, ?5, 'active', NULL, ?6)");
  // The lambda can run more than once, since a clashing id is followed by another draw. The reset
  // comes first because SQLite refuses new bindings on a statement that was stepped and not reset,
  // and a failed attempt leaves it in that state.
  return insert_with_fresh_id([&](const std::string& id) {
    st.reset();
    st.bind_all(id, repo_id, view_kind_text(view.kind), view.key, view.branch, created_at);
    st.run();
  });
}

void set_active_review(sqlite::Connection& conn, std::int64_t repo_id, const View& view,
                       std::string_view review_id, std::string_view started_at) {
  // The upsert relies on (repo_id, stream_key) being unique: a second call for the same stream
  // rewrites its row, started_at included, so a stream never has two targets.
  conn.execute(
      "INSERT INTO active_review (repo_id, stream_key, review_id, started_at)\n"
      "VALUES (?1, ?2, ?3, ?4)\n"
      "ON CONFLICT(repo_id, stream_key) DO UPDATE SET\n"
      "  review_id = excluded.review_id, started_at = excluded.started_at",
      repo_id, stream_key(view), review_id, started_at);
}

std::string create_review_adopting_comments(sqlite::Connection& conn, std::int64_t repo_id,
                                            const View& view, std::string_view now) {
  std::string id = insert_review(conn, repo_id, view, now);
  set_active_review(conn, repo_id, view, id, now);
  // The new review has no links yet, so NOT EXISTS alone decides what is taken: a comment held by
  // any review, even an archived one, is not adopted.
  conn.execute(
      "INSERT OR IGNORE INTO review_comment (review_id, comment_id)\n"
      "SELECT ?1, c.id FROM comment c\n"
      "WHERE c.repo_id = ?2 AND c.view_kind = ?3 AND c.view_key = ?4\n"
      "  AND NOT EXISTS (SELECT 1 FROM review_comment rc WHERE rc.comment_id = c.id)",
      id, repo_id, view_kind_text(view.kind), view.key);
  return id;
}

void clear_active_review(sqlite::Connection& conn, std::int64_t repo_id, const View& view) {
  conn.execute("DELETE FROM active_review WHERE repo_id = ?1 AND stream_key = ?2", repo_id,
               stream_key(view));
}

std::string create_review_from_comments(sqlite::Connection& conn, std::int64_t repo_id, const View& view,
                                        const std::vector<std::string>& comment_ids,
                                        std::string_view now) {
  std::string id = insert_review(conn, repo_id, view, now);
  // Selecting the id from comment, rather than inserting it as given, makes an unknown id yield no
  // row instead of a broken link. For the ids a, a, x with x in another repository, the first a is
  // linked, the second is ignored and x selects nothing.
  auto link = conn.prepare(
      "INSERT OR IGNORE INTO review_comment (review_id, comment_id)\n"
      "SELECT ?1, id FROM comment WHERE id = ?2 AND repo_id = ?3");
  for (const std::string& comment_id : comment_ids) {
    link.reset();
    link.bind_all(id, comment_id, repo_id);
    link.run();
  }
  return id;
}

// A pointer can outlive its review's active status. For an archived review that is still named,
// this gives nothing while is_active_target on the same review reads true, so the two are not
// interchangeable.
std::optional<std::string> active_review_id(sqlite::Connection& conn, std::int64_t repo_id,
                                            const View& view) {
  return conn.query_text(
      "SELECT a.review_id FROM active_review a JOIN review r ON r.id = a.review_id\n"
      "WHERE a.repo_id = ?1 AND a.stream_key = ?2 AND r.status = 'active'",
      repo_id, stream_key(view));
}

std::optional<std::int64_t> review_repo_id(sqlite::Connection& conn, std::string_view review_id) {
  return conn.query_int64("SELECT repo_id FROM review WHERE id = ?1", review_id);
}

std::optional<std::string> review_status(sqlite::Connection& conn, std::string_view review_id) {
  return conn.query_text("SELECT status FROM review WHERE id = ?1", review_id);
}

std::optional<Review> get_review(sqlite::Connection& conn, std::string_view review_id) {
  auto st = conn.prepare(std::string(kReviewQuery) + " WHERE r.id = ?1");
  st.bind_all(review_id);
  if (!st.step()) return std::nullopt;
  return review_from_row(st);
}

std::vector<std::string> review_comment_ids(sqlite::Connection& conn, std::string_view review_id) {
  auto st = conn.prepare(
      "SELECT rc.comment_id FROM review_comment rc JOIN comment c ON c.id = rc.comment_id\n"
      "WHERE rc.review_id = ?1 ORDER BY c.created_at");
  st.bind_all(review_id);
  return rows::collect_strings(st);
}

std::optional<ReviewDetail> load_review_detail(sqlite::Connection& conn, std::string_view review_id) {
  auto review = get_review(conn, review_id);
  if (!review) return std::nullopt;
  ReviewDetail detail;
  detail.review = std::move(*review);
  const auto ids = review_comment_ids(conn, review_id);
  // Prepared once and rebound: a detail of hundreds of comments would
  // otherwise spend as long compiling statements as running them.
  auto comment_st = conn.prepare("SELECT * FROM comment WHERE id = ?1");
  auto thread_st =
      conn.prepare("SELECT * FROM review_message WHERE comment_id = ?1 ORDER BY created_at");
  detail.rows.reserve(ids.size());
  for (const auto& id : ids) {
    comment_st.reset();
    comment_st.bind_all(id);
    // The ids come from an earlier statement, so unless the caller holds a transaction,
    // detail.rows can end up with fewer entries than review.comment_count, which was read before
    // them.
    if (!comment_st.step()) continue;
    ReviewRow row{comment_from_row(comment_st), {}};
    thread_st.reset();
    thread_st.bind_all(id);
    row.thread = rows::collect_replies(thread_st);
    detail.rows.push_back(std::move(row));
  }
  auto merged = conn.prepare("SELECT id FROM review WHERE merged_into = ?1");
  merged.bind_all(review_id);
  detail.merged_from = rows::collect_strings(merged);
  return detail;
}

std::vector<Review> list_repo_reviews(sqlite::Connection& conn, std::int64_t repo_id) {
  // The sort uses the alias computed in kReviewQuery and compares timestamps as text, which
  // matches time order only while all of them are stored in one uniform format.
  auto st = conn.prepare(std::string(kReviewQuery) +
                         " WHERE r.repo_id = ?1 ORDER BY last_activity_at DESC");
  st.bind_all(repo_id);
  return rows::collect_reviews(st);
}

ReviewDetail insert_comments_into_review(sqlite::Connection& conn, std::int64_t repo_id,
                                         std::string_view review_id,
                                         const std::optional<std::string>& author,
                                         const std::vector<NewComment>& comments,
                                         const InsideTransactionCheck& check) {
  // Taken before the write lock is requested, so after a wait for another writer the comments
  // carry a time earlier than the moment they became visible.
  const std::string now = base::now_rfc3339();
  {
    // The inner block ends the transaction before the detail is read. Leaving it by an exception
    // skips the commit, which undoes the comments inserted so far. With an empty list the check
    // still runs and the detail is still returned.
    sqlite::Transaction tx(conn);
    if (check) check(conn);
    auto link = conn.prepare("INSERT INTO review_comment (review_id, comment_id) VALUES (?1, ?2)");
    for (const auto& c : comments) {
      const std::string id = insert_comment(conn, repo_id, c, author, now);
      link.reset();
      link.bind_all(review_id, id);
      link.run();
    }
    tx.commit();
  }
  // Runs after the commit and outside the transaction, so another connection can change or delete
  // the review in between, and the detail may already include other writers' comments.
  auto detail = load_review_detail(conn, review_id);
  if (!detail) {
    throw ApiError::internal("review " + std::string(review_id) +
                             " vanished after its comments were added");
  }
  return std::move(*detail);
}

Review review_from_row(const sqlite::Statement& row) {
  Review r;
  r.view.kind = view_kind_from_str(row.text("view_kind")).value_or(ViewKind::Branch);
  r.view.key = row.text("view_key");
  r.view.branch = row.opt_text("branch");
  // Computed from the view, so kind, key and branch have to be filled in first.
  r.view_label = view_label(r.view);
  r.id = row.text("id");
  r.title = row.opt_text("title");
  r.status = row.text("status");
  r.decision = row.opt_text("decision");
  r.author = row.opt_text("author");
  r.merged_into = row.opt_text("merged_into");
  r.created_at = row.text("created_at");
  // The fallback reads r.created_at, so that field must be assigned before this line.
  r.last_activity_at = row.opt_text("last_activity_at").value_or(r.created_at);
  r.comment_count = int_or_zero(row, "comment_count");
  r.unresolved_count = int_or_zero(row, "unresolved_count");
  r.is_active_target = int_or_zero(row, "is_active_target") != 0;
  return r;
}

}  // namespace qm::store

namespace qm::store::rows {

std::vector<Review> collect_reviews(sqlite::Statement& st) {
  return collect<Review>(st, review_from_row);
}

std::vector<ReviewMessage> collect_replies(sqlite::Statement& st) {
  // The values fill ReviewMessage by position. Most fields are plain strings, so reordering the
  // struct without this list would still compile and put text in the wrong fields.
  return collect<ReviewMessage>(st, [](const sqlite::Statement& row) {
    return ReviewMessage{row.text("id"),   row.text("comment_id"),     row.text("author"),
                         row.text("body"), row.opt_text("commit_sha"), row.text("created_at")};
  });
}

}  // namespace qm::store::rows
