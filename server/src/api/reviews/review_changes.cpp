/*
 * Carries out the two routes that alter existing reviews: a partial update of one and a merge of
 * two. Each handler settles the repository first, moves its inputs into a closure that runs
 * through on_main_db, and turns the ReviewDetail that comes back into the reply. The changes
 * themselves are made by qm::reviews, so this layer only reads bodies and orders the early
 * refusals.
 */
#include "api/reviews/review_changes.h"

#include <utility>

#include "api/reviews/review_json.h"
#include "api/db_jobs.h"
#include "api/repo_lookup.h"
#include "api/reviews/reviews_requests.h"
#include "base/api_error.h"
#include "reviews/review_merge.h"
#include "store/reviews.h"

namespace qm::api::review_handlers {

UpdateReviewBody UpdateReviewBody::from_json(http::JsonObjectReader& r) {
  UpdateReviewBody b;
  // None of the three members is required, so an empty object parses to a change set with nothing
  // in it.
  b.changes.archived = r.optional_bool("archived");
  b.changes.title = r.optional_str("title");
  b.changes.decision = r.optional_str("decision");
  return b;
}

MergeBody MergeBody::from_json(http::JsonObjectReader& r) {
  MergeBody b;
  b.a = r.required_str("a");
  b.b = r.required_str("b");
  return b;
}

boost::asio::awaitable<http::HttpResponse> update_review(std::shared_ptr<state::AppState> state,
                                                   std::string slug, std::string id,
                                                   UpdateReviewBody body) {
  co_await review_in_repo(state, std::move(slug), id);
  // The lookup above still needed id, so it is moved only here.
  auto work = [id = std::move(id), changes = std::move(body.changes)](sqlite::Connection& conn) {
    qm::reviews::update_review(conn, id, changes);
    // Read back on the same connection after the update, so the reply shows what is now stored
    // rather than what was sent.
    auto detail = store::load_review_detail(conn, id);
    if (!detail) throw ApiError::not_found("no such review");
    return std::move(*detail);
  };
  const store::ReviewDetail detail = co_await on_main_db(*state, std::move(work));
  co_return review_json_response(detail);
}

boost::asio::awaitable<http::HttpResponse> merge_reviews(std::shared_ptr<state::AppState> state,
                                                   std::string slug, MergeBody body) {
  const std::int64_t repo_id = repo_by_slug(*state, slug)->id;
  if (body.a == body.b) throw ApiError::bad_request("cannot merge a review with itself");
  // Neither id is looked up here; repo_id travels with them into the merge.
  auto work = [repo_id, a = std::move(body.a), b = std::move(body.b)](sqlite::Connection& conn) {
    return qm::reviews::merge_reviews(conn, repo_id, a, b);
  };
  const store::ReviewDetail detail = co_await on_main_db(*state, std::move(work));
  co_return review_json_response(detail);
}

}  // namespace qm::api::review_handlers
