#pragma once
// The review tables: review (a set of comment ids of one view, with its own
// status and the reviewer's decision), review_comment (the sets),
// review_message (reply threads, which hang off the comment, so a
// conversation follows its comment into every review that holds it) and
// active_review (which review collects a stream's new comments).
//
// Plain functions over a connection the caller holds, on the caller's blocking
// job, in whatever transaction the caller holds; only insert_comments_into_review
// opens one of its own. SQLite failures are thrown unchanged (SqliteError); a
// row that does not fit throws ColumnError. Finding no row is a normal result.
// Row ids the server makes go through store/fresh_id.h, so a clash of two
// made ids draws another instead of failing the write.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/view.h"
#include "sqlite/connection.h"
#include "store/comments.h"

namespace qm::store {

// One row of the review query; no repository id. A stored view_kind outside
// the eight kinds (a merge review's "merge") reads as branch.
struct Review {
  std::string id;
  std::optional<std::string> title;
  View view;
  std::string view_label;
  std::string status;  // "active", "archived" or "merged_away", as stored
  std::optional<std::string> decision;
  std::optional<std::string> author;
  std::optional<std::string> merged_into;
  std::string created_at;
  // The later of created_at and the newest reply on any of its comments.
  std::string last_activity_at;
  std::int64_t comment_count = 0;
  std::int64_t unresolved_count = 0;
  // Some stream's pointer names it, whatever its status.
  bool is_active_target = false;
};

struct ReviewMessage {
  std::string id;
  std::string comment_id;
  std::string author;
  std::string body;
  std::optional<std::string> commit_sha;
  std::string created_at;
};

struct ReviewRow {
  Comment comment;
  std::vector<ReviewMessage> thread;  // oldest first
};

struct ReviewDetail {
  Review review;
  std::vector<ReviewRow> rows;           // the comments in created_at order
  std::vector<std::string> merged_from;  // ids of the reviews merged into it
};

// The stream a view's comments collect in: the kind's text, ":", the key as
// given. The branch is never part of it.
std::string stream_key(const View& view);

// A new active review of the view with a fresh id, no title, decision or
// author; no pointer is written. Gives the id.
std::string insert_review(sqlite::Connection& conn, std::int64_t repo_id, const View& view,
                          std::string_view created_at);

// Points the view's stream at the review, replacing any earlier pointer.
// Neither the review's status nor its view is looked at.
void set_active_review(sqlite::Connection& conn, std::int64_t repo_id, const View& view,
                       std::string_view review_id, std::string_view started_at);

// insert_review, set_active_review, then links every loose comment of the view
// (same repository, kind and key, whatever its branch, in no review at all).
// Three statements: atomic only inside the caller's transaction. Gives the id.
std::string create_review_adopting_comments(sqlite::Connection& conn, std::int64_t repo_id,
                                            const View& view, std::string_view now);

// Removes the stream's pointer, if any; the review it named is left as it is.
void clear_active_review(sqlite::Connection& conn, std::int64_t repo_id, const View& view);

// insert_review (no pointer), then links each id that names a comment of this
// repository, in the order given; other ids link nothing, an id given twice
// links once. One statement per id: atomic only inside the caller's
// transaction. Gives the id.
std::string create_review_from_comments(sqlite::Connection& conn, std::int64_t repo_id, const View& view,
                                        const std::vector<std::string>& comment_ids,
                                        std::string_view now);

// The review the stream's pointer names, only while its status is "active".
std::optional<std::string> active_review_id(sqlite::Connection& conn, std::int64_t repo_id,
                                            const View& view);

std::optional<std::int64_t> review_repo_id(sqlite::Connection& conn, std::string_view review_id);
std::optional<std::string> review_status(sqlite::Connection& conn, std::string_view review_id);
std::optional<Review> get_review(sqlite::Connection& conn, std::string_view review_id);

// The review's comment ids, ordered by the comments' created_at; empty for an
// unknown review.
std::vector<std::string> review_comment_ids(sqlite::Connection& conn, std::string_view review_id);

// The review, its comments with their threads (a comment deleted meanwhile is
// skipped) and the ids merged into it; statement by statement, no transaction.
std::optional<ReviewDetail> load_review_detail(sqlite::Connection& conn, std::string_view review_id);

// Every repository review, latest last_activity_at first.
std::vector<Review> list_repo_reviews(sqlite::Connection& conn, std::int64_t repo_id);

// Inserts the comments (one created_at for all, `author` on each) and links
// each to the review, in one immediate transaction: all or none. `check`, when
// given, runs first inside that transaction (under the write lock, so what it
// reads holds until the commit); what it throws rolls everything back. Then
// gives the review's detail; a review gone by then is an internal error, the
// comments staying stored.
using InsideTransactionCheck = std::function<void(sqlite::Connection&)>;
ReviewDetail insert_comments_into_review(sqlite::Connection& conn, std::int64_t repo_id,
                                         std::string_view review_id,
                                         const std::optional<std::string>& author,
                                         const std::vector<NewComment>& comments,
                                         const InsideTransactionCheck& check = {});

// The current row of the review query, by column name.
Review review_from_row(const sqlite::Statement& row);

}  // namespace qm::store

namespace qm::store::rows {

std::vector<Review> collect_reviews(sqlite::Statement& st);
// Rows of "SELECT * FROM review_message ...".
std::vector<ReviewMessage> collect_replies(sqlite::Statement& st);

}  // namespace qm::store::rows
