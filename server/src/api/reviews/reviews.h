#pragma once
// The review routes of one repository (listing, detail, the active review of
// a view's stream, new reviews; review_routes also mounts the changes of
// api/review_changes.h, the replies of api/review_replies.h and the agents'
// writes of api/review_submit.h):
//
//   GET  /api/r/{slug}/reviews                    {"reviews": […]}, latest activity first
//   GET  /api/r/{slug}/reviews/{id}               the review's detail
//   POST /api/r/{slug}/reviews                    snapshot: a new review of the view's
//                                                 loose comments, made the stream's target
//   POST /api/r/{slug}/reviews/from-comments      a new review of picked comments
//   GET  /api/r/{slug}/active-review?kind=&key=   {"review_id": …, "review": …}
//   POST /api/r/{slug}/active-review              start: like the snapshot, with no count
//   POST /api/r/{slug}/active-review/set          point the stream at a review of this repo
//   POST /api/r/{slug}/active-review/stop         {"ok": true}, pointer gone
//
// Every write of a request is one immediate transaction: a failure leaves no
// half-made review behind, and a client retrying the busy answer makes one.
// No route here looks at the checkout, so an unavailable repository keeps its
// reviews; none sends a change event.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "api/reviews/reviews_requests.h"
#include "state/app_state.h"
#include "http/http_types.h"
#include "http/router.h"

namespace qm::api::review_handlers {

boost::asio::awaitable<http::HttpResponse> list_reviews(std::shared_ptr<state::AppState> state,
                                                  std::string slug);
boost::asio::awaitable<http::HttpResponse> get_review(std::shared_ptr<state::AppState> state,
                                                std::string slug, std::string id);
boost::asio::awaitable<http::HttpResponse> create_review(std::shared_ptr<state::AppState> state,
                                                   std::string slug, ViewBody body);
boost::asio::awaitable<http::HttpResponse> review_from_comments(std::shared_ptr<state::AppState> state,
                                                          std::string slug, FromCommentsBody body);
boost::asio::awaitable<http::HttpResponse> get_active_review(std::shared_ptr<state::AppState> state,
                                                       std::string slug, ViewQuery query);
boost::asio::awaitable<http::HttpResponse> start_active_review(std::shared_ptr<state::AppState> state,
                                                         std::string slug, ViewBody body);
boost::asio::awaitable<http::HttpResponse> set_active_review(std::shared_ptr<state::AppState> state,
                                                       std::string slug, SetActiveBody body);
boost::asio::awaitable<http::HttpResponse> stop_active_review(std::shared_ptr<state::AppState> state,
                                                        std::string slug, ViewBody body);

void review_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::review_handlers
