/*
 * Stores an agent's review and later lets the same agent add to it. A submission is written in one
 * transaction and read back after the commit, while additions hand the permission check to the
 * store as a callback, so it runs beside the inserts.
 */
#include "reviews/agent_reviews.h"

#include "base/api_error.h"
#include "base/timestamp.h"
#include "sqlite/transaction.h"

namespace qm::reviews {

store::ReviewDetail store_submission(sqlite::Connection& conn, std::int64_t repo_id,
                                     const Submission& submission) {
  const std::string now = base::now_rfc3339();
  std::string id;
  {
    sqlite::Transaction tx(conn);
    id = store::insert_review(conn, repo_id, submission.view, now);
    // The insert takes only the view and time, so the agent's fields are filled in here, before
    // the commit makes the row visible to other connections.
    conn.execute("UPDATE review SET author = ?2, title = ?3, decision = ?4 WHERE id = ?1", id,
                 submission.author, submission.title, submission.decision);
    const std::optional<std::string> author = submission.author;
    auto link = conn.prepare("INSERT INTO review_comment (review_id, comment_id) VALUES (?1, ?2)");
    for (const auto& c : submission.comments) {
      const std::string comment_id = store::insert_comment(conn, repo_id, c, author, now);
      // The statement is reused for every comment, and SQLite refuses new bindings on one that has
      // run until it is reset.
      link.reset();
      link.bind_all(id, comment_id);
      link.run();
    }
    tx.commit();
  }
  auto detail = store::load_review_detail(conn, id);
  if (!detail) throw ApiError::internal("submitted review " + id + " vanished after its commit");
  return std::move(*detail);
}

store::Review check_adder(sqlite::Connection& conn, std::string_view review_id,
                          std::string_view author) {
  auto review = store::get_review(conn, review_id);
  if (!review) throw ApiError::not_found("no such review");
  // The author is tested before the status, so another agent gets 403 even for an archived review
  // and does not learn its state.
  if (review->author != author) {
    throw ApiError::forbidden("only the agent that created a review can add comments to it");
  }
  if (review->status != "active") {
    throw ApiError::conflict("this review is " + review->status + " and cannot take new comments");
  }
  return std::move(*review);
}

store::ReviewDetail add_agent_comments(sqlite::Connection& conn, std::int64_t repo_id,
                                       std::string_view review_id, const std::string& author,
                                       const std::vector<store::NewComment>& comments) {
  return store::insert_comments_into_review(
      conn, repo_id, review_id, author, comments,
      [&](sqlite::Connection& c) { check_adder(c, review_id, author); });
}

}  // namespace qm::reviews
