#pragma once
// The writes of an agent's own reviews: a whole submission, and comments
// added later to a review it submitted. The comments arrive already anchored
// (api/review_anchors.h); this layer decides who may write and stores them.
// On one connection of the caller's blocking job.
//
// A submitted review belongs to its agent: its author and every comment's
// author are the agent's name, and it is the active review of no stream, so a
// person's later comments on the view never join it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/view.h"
#include "sqlite/connection.h"
#include "store/comments.h"
#include "store/reviews.h"

namespace qm::reviews {

struct Submission {
  View view;  // as resolution left it
  std::string author;
  std::optional<std::string> title;
  std::optional<std::string> decision;
  std::vector<store::NewComment> comments;
};

// The review row, its author, title and decision, every comment and its link,
// one created_at for all, in one immediate transaction: all or none. Gives
// the new review's detail.
store::ReviewDetail store_submission(sqlite::Connection& conn, std::int64_t repo_id,
                                     const Submission& submission);

// Whether `author` may add comments to the review now: 404 "no such review",
// 403 "only the agent that created a review can add comments to it" (a
// review without an author included; compared byte for byte), then 409 "this
// review is {status} and cannot take new comments". Gives the review.
store::Review check_adder(sqlite::Connection& conn, std::string_view review_id,
                          std::string_view author);

// Inserts and links the comments in one immediate transaction, check_adder
// made again inside it, so an archive or merge committed while the files were
// read refuses the comments instead of leaving them in a closed review. Gives
// the review's detail.
store::ReviewDetail add_agent_comments(sqlite::Connection& conn, std::int64_t repo_id,
                                       std::string_view review_id, const std::string& author,
                                       const std::vector<store::NewComment>& comments);

}  // namespace qm::reviews
