/*
 * Applies a partial edit to one review: checks first, then a separate update for each member
 * present, all in one transaction. A throw before the commit leaves the row untouched.
 */
#include "reviews/review_changes.h"

#include "base/api_error.h"
#include "base/whitespace.h"
#include "reviews/decisions.h"
#include "sqlite/transaction.h"
#include "store/reviews.h"

namespace qm::reviews {

void update_review(sqlite::Connection& conn, std::string_view review_id, const ReviewChanges& changes) {
  sqlite::Transaction tx(conn);
  // This tests that the member is present, not its value, so bringing back a merged-away review
  // (archived = false) is refused as well.
  if (changes.archived && store::review_status(conn, review_id) == "merged_away") {
    throw ApiError::conflict("cannot archive a review that was merged away");
  }
  // Stays empty when the request sent "", and is then bound as NULL to clear the column.
  std::optional<std::string> decision;
  if (changes.decision && !changes.decision->empty()) {
    if (!decision_is_known(*changes.decision)) {
      throw ApiError::bad_request("unknown decision '" + *changes.decision + "'");
    }
    decision = changes.decision;
  }

  if (changes.archived) {
    conn.execute("UPDATE review SET status = ?2 WHERE id = ?1", review_id,
                 *changes.archived ? "archived" : "active");
    if (*changes.archived) {
      conn.execute("DELETE FROM active_review WHERE review_id = ?1", review_id);
    }
  }
  if (changes.title) {
    const std::string_view title = base::trim_unicode_whitespace(*changes.title);
    // " Fix " is stored as "Fix", while "   " trims to nothing and stores NULL.
    conn.execute("UPDATE review SET title = ?2 WHERE id = ?1", review_id,
                 title.empty() ? std::nullopt : std::optional<std::string_view>(title));
  }
  if (changes.decision) {
    conn.execute("UPDATE review SET decision = ?2 WHERE id = ?1", review_id, decision);
  }
  tx.commit();
}

}  // namespace qm::reviews
