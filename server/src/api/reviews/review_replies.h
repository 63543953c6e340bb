#pragma once
// The reply routes of a review:
//
//   POST /api/r/{slug}/reviews/{id}/messages  {"comment_id", "body", "author"?, "commit_sha"?}:
//                                             the stored reply
//   POST /api/r/{slug}/reviews/{id}/respond   {"responses": [{"comment_id", "body",
//                                             "commit_sha"?}, …]}: the review's detail
//
// Order of answers: the frame's plain-text refusal of the body, then 404 "no
// such repo '{slug}'" and "no such review" (another repository's review
// included), then the route's checks, then the database work in one blocking
// job (reviews/replies.h). No change event is sent.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "reviews/replies.h"

namespace qm::api::review_handlers {

struct NewMessageBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  qm::reviews::NewReply reply;  // author "human" when absent or null; body as sent
  static NewMessageBody from_json(http::JsonObjectReader& r);
};

struct RespondItem {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  qm::reviews::AgentAnswer answer;
  static RespondItem from_json(http::JsonObjectReader& r);
};

// No count limit: the body limit bounds a batch.
struct RespondBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  std::vector<RespondItem> responses;
  static RespondBody from_json(http::JsonObjectReader& r);
};

// 400 "author must be 'human' or 'agent'" (exact), then 400 "message body
// cannot be empty" (blank after trimming Unicode white space); the body is
// stored trimmed, commit_sha as sent.
boost::asio::awaitable<http::HttpResponse> add_message(std::shared_ptr<state::AppState> state,
                                                 std::string slug, std::string id,
                                                 NewMessageBody body);

boost::asio::awaitable<http::HttpResponse> respond(std::shared_ptr<state::AppState> state, std::string slug,
                                             std::string id, RespondBody body);

}  // namespace qm::api::review_handlers
