#pragma once
// The routes through which a coding agent writes comments:
//
//   POST /api/r/{slug}/reviews/submit         {"view", "author", "title"?, "decision"?,
//                                             "comments"?}: the new review's detail
//   POST /api/r/{slug}/reviews/{id}/comments  {"author", "comments"}: the review's detail
//
// Comments come by file, side and line and are pinned to the view's text
// (api/review_anchors.h) before any database work; each request is stored
// whole or not at all (reviews/agent_reviews.h). Order of answers: the frame's
// plain-text refusal of the body, the route's own checks on the body, the
// repository (404; 503 while unavailable, or for a disk view while a git
// operation is half done), then the view's resolution, the anchors and the
// write, in blocking jobs. At most 500 comments a request. No change event is
// sent.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/reviews/review_anchors.h"
#include "api/reviews/reviews_requests.h"
#include "state/app_state.h"
#include "http/http_types.h"
#include "http/json_body.h"

namespace qm::api::review_handlers {

inline constexpr std::size_t kMaxCommentsPerRequest = 500;

struct SubmitBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  ViewFields view;
  std::string author;
  std::optional<std::string> title;
  std::optional<std::string> decision;
  std::vector<SubmitComment> comments;  // absent or null: none
  static SubmitBody from_json(http::JsonObjectReader& r);
};

struct AddCommentsBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string author;
  std::vector<SubmitComment> comments;
  static AddCommentsBody from_json(http::JsonObjectReader& r);
};

// Checks in this order, all 400: the author (trimmed; 1-64 bytes and not
// "human" in any ASCII letter case: "author must be a name of 1-64 characters
// identifying the reviewing agent"), the count, the decision (trimmed; blank is
// none), the view kind (unknown, then "working": "this view cannot be reviewed
// — its content can change between requests"); the title is trimmed, blank is
// none. All before the slug is looked up.
boost::asio::awaitable<http::HttpResponse> submit_review(std::shared_ptr<state::AppState> state,
                                                   std::string slug, SubmitBody body);

// 400 "author is required", "no comments to add", the count; then 404 for
// another repository's review; then the adder's checks of
// reviews/agent_reviews.h, made again inside the write.
boost::asio::awaitable<http::HttpResponse> add_review_comments(std::shared_ptr<state::AppState> state,
                                                         std::string slug, std::string id,
                                                         AddCommentsBody body);

}  // namespace qm::api::review_handlers
