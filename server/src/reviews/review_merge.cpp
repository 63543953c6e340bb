/*
 * Combines two reviews by creating a third row, linking both comment sets to it, and then closing
 * the sources. The order matters: the new id has to exist before links and merged_into can refer
 * to it. The detail is loaded once the transaction has ended.
 */
#include "reviews/review_merge.h"

#include <string>

#include "base/api_error.h"
#include "base/timestamp.h"
#include "sqlite/transaction.h"
#include "store/fresh_id.h"

namespace qm::reviews {
namespace {

void check_mergeable(sqlite::Connection& conn, std::int64_t repo_id, std::string_view id) {
  if (store::review_repo_id(conn, id) != repo_id) {
    throw ApiError::not_found("no such review '" + std::string(id) + "'");
  }
  if (store::review_status(conn, id) == "merged_away") {
    throw ApiError::conflict("review '" + std::string(id) + "' was already merged away");
  }
}

}  // namespace

store::ReviewDetail merge_reviews(sqlite::Connection& conn, std::int64_t repo_id,
                                  std::string_view a, std::string_view b) {
  std::string id;
  {
    sqlite::Transaction tx(conn);
    check_mergeable(conn, repo_id, a);
    // Both are checked before any write, and when both would fail the error is about `a`.
    check_mergeable(conn, repo_id, b);
    const std::string now = base::now_rfc3339();
    // Made ids are ASCII, so eight characters are eight bytes.
    const std::string title =
        "Merge of " + std::string(a.substr(0, 8)) + " + " + std::string(b.substr(0, 8));
    // Keeps the full ids in the order given, so merging "x" with "y" gives "x+y", not "y+x".
    const std::string key = std::string(a) + "+" + std::string(b);
    auto insert = conn.prepare(
        "INSERT INTO review (id, repo_id, title, view_kind, view_key, branch, status, "
        "merged_into, created_at)\n"
        "         VALUES (?1, ?2, ?3, 'merge', ?4, NULL, 'active', NULL, ?5)");
    // Only the id changes when a clash forces another try; title, key and time stay the same.
    id = store::insert_with_fresh_id([&](const std::string& fresh) {
      insert.reset();
      insert.bind_all(fresh, repo_id, title, key, now);
      insert.run();
    });
    // With sets {1, 2} and {2, 3} the select yields comment 2 twice; OR IGNORE skips the repeat
    // instead of failing, leaving three links.
    conn.execute(
        "INSERT OR IGNORE INTO review_comment (review_id, comment_id)\n"
        "         SELECT ?1, comment_id FROM review_comment WHERE review_id IN (?2, ?3)",
        id, a, b);
    conn.execute("UPDATE review SET status = 'merged_away', merged_into = ?1 WHERE id IN (?2, ?3)",
                 id, a, b);
    conn.execute("DELETE FROM active_review WHERE review_id IN (?1, ?2)", a, b);
    tx.commit();
  }
  auto detail = store::load_review_detail(conn, id);
  if (!detail) throw ApiError::not_found("no such review");
  return std::move(*detail);
}

}  // namespace qm::reviews
