#pragma once
// The review routes that change reviews already made:
//
//   PATCH /api/r/{slug}/reviews/{id}   {"archived"?, "title"?, "decision"?}: the detail
//   POST  /api/r/{slug}/reviews/merge  {"a", "b"}: the new review's detail
//
// Order of answers: the frame's plain-text refusal of the body, "no such repo
// '{slug}'" (404), then the route's own checks (reviews/review_changes.h,
// reviews/review_merge.h), all made inside the write's immediate transaction,
// so a refused request changes nothing. No change event is sent.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "state/app_state.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "reviews/review_changes.h"

namespace qm::api::review_handlers {

struct UpdateReviewBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  qm::reviews::ReviewChanges changes;  // null members count as absent
  static UpdateReviewBody from_json(http::JsonObjectReader& r);
};

struct MergeBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::string a;
  std::string b;
  static MergeBody from_json(http::JsonObjectReader& r);
};

// 404 "no such review" for another repository's review, before the body's
// checks.
boost::asio::awaitable<http::HttpResponse> update_review(std::shared_ptr<state::AppState> state,
                                                   std::string slug, std::string id,
                                                   UpdateReviewBody body);

// 400 "cannot merge a review with itself" for a == b, before either is looked
// up (an unknown slug is still 404 first).
boost::asio::awaitable<http::HttpResponse> merge_reviews(std::shared_ptr<state::AppState> state,
                                                   std::string slug, MergeBody body);

}  // namespace qm::api::review_handlers
