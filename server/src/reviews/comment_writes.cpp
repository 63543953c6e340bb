#include "reviews/comment_writes.h"

#include "base/api_error.h"
#include "base/timestamp.h"
#include "base/whitespace.h"
#include "sqlite/transaction.h"
#include "store/reviews.h"

namespace qm::reviews {
namespace {

bool owned_by(sqlite::Connection& conn, std::int64_t repo_id, std::string_view id) {
  return store::comment_repo_id(conn, id) == repo_id;
}

store::Comment stored(sqlite::Connection& conn, std::string_view id) {
  auto comment = store::get_comment(conn, id);
  if (!comment) throw ApiError::not_found("comment not found");
  return std::move(*comment);
}

// The comment an earlier send of the same client id stored in this
// repository. An id another repository's comment holds is refused: ids are
// unique across repositories, and answering that comment would hand over
// another repository's data.
std::optional<store::Comment> sent_before(sqlite::Connection& conn, std::int64_t repo_id,
                                          const std::optional<std::string>& client_id) {
  if (!client_id) return std::nullopt;
  const std::optional<std::int64_t> owner = store::comment_repo_id(conn, *client_id);
  if (!owner) return std::nullopt;
  if (*owner != repo_id) {
    throw ApiError::conflict("client_id '" + *client_id +
                             "' is already the id of a comment in another repository");
  }
  return stored(conn, *client_id);
}

}  // namespace

void check_new_comment(const store::NewComment& comment) {
  if (comment.view.kind == ViewKind::Working) {
    throw ApiError::bad_request(
        "this view cannot be commented on — its content can change between requests");
  }
  if (base::is_blank(comment.body)) throw ApiError::bad_request("comment body cannot be empty");
  if (comment.client_id && !store::is_valid_client_id(*comment.client_id)) {
    throw ApiError::bad_request("client_id must be 8–64 letters, digits, or dashes");
  }
}

store::Comment create_comment(sqlite::Connection& conn, std::int64_t repo_id,
                              const store::NewComment& comment) {
  if (auto earlier = sent_before(conn, repo_id, comment.client_id)) return std::move(*earlier);

  const std::string now = base::now_rfc3339();
  std::string id;
  {
    sqlite::Transaction tx(conn);
    // The first send of the same comment may have committed while this one
    // waited for the lock.
    if (auto earlier = sent_before(conn, repo_id, comment.client_id)) return std::move(*earlier);
    id = store::insert_comment(conn, repo_id, comment, std::nullopt, now);
    auto review = store::active_review_id(conn, repo_id, comment.view);
    if (!review) {
      review = store::create_review_adopting_comments(conn, repo_id, comment.view, now);
    }
    conn.execute("INSERT OR IGNORE INTO review_comment (review_id, comment_id) VALUES (?1, ?2)",
                 *review, id);
    tx.commit();
  }
  return stored(conn, id);
}

store::Comment update_comment(sqlite::Connection& conn, std::int64_t repo_id, std::string_view id,
                              const CommentChanges& changes) {
  {
    // Up to three writes: one edit, so a failure between them leaves none.
    sqlite::Transaction tx(conn);
    if (!owned_by(conn, repo_id, id)) throw ApiError::not_found("comment not found");
    if (changes.body) {
      if (base::is_blank(*changes.body)) {
        throw ApiError::bad_request("comment body cannot be empty");
      }
      store::update_body(conn, id, *changes.body, base::now_rfc3339());
    }
    if (changes.resolved) store::set_resolved(conn, id, *changes.resolved);
    if (changes.orphaned) store::set_orphaned(conn, id, *changes.orphaned);
    tx.commit();
  }
  return stored(conn, id);
}

void delete_comment(sqlite::Connection& conn, std::int64_t repo_id, std::string_view id) {
  if (!owned_by(conn, repo_id, id)) throw ApiError::not_found("comment not found");
  store::delete_comment(conn, id);
}

}  // namespace qm::reviews
