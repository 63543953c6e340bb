#pragma once
// The comment routes of one repository:
//
//   GET    /api/r/{slug}/comments[?kind=&key=]  {"comments": […]}, oldest first
//   POST   /api/r/{slug}/comments               the comment, new or already stored
//   PATCH  /api/r/{slug}/comments/{id}          the comment after the change
//   DELETE /api/r/{slug}/comments/{id}          {"ok": true}
//
// Order of answers: the frame's plain-text refusal of an unreadable query or
// body (a view kind outside the eight is such a refusal here, 422), then
// "no such repo '{slug}'" (404), then the creation checks of
// reviews/comment_writes.h (400), then the database work as one blocking job.
// No route sends a change event: pages read comments again.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "http/http_types.h"
#include "http/json_body.h"
#include "http/query_reader.h"
#include "http/router.h"
#include "reviews/comment_writes.h"
#include "store/comments.h"

namespace qm::api::comment_handlers {

struct NewCommentBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  store::NewComment comment;
  static NewCommentBody from_json(http::JsonObjectReader& r);
};

struct UpdateCommentBody {
  static constexpr http::UnknownMembers unknown_members = http::UnknownMembers::Ignore;
  qm::reviews::CommentChanges changes;
  static UpdateCommentBody from_json(http::JsonObjectReader& r);
};

struct CommentListQuery {
  std::optional<std::string> kind;
  std::optional<std::string> key;
  static CommentListQuery from_query(http::QueryReader& q);
};

// The stored text of a client's anchor_ctx: an array written compact with its
// objects' keys in ascending byte order; anything else (absent included) "[]".
std::string encode_anchor_ctx(const nlohmann::json* value);

// The GET reply's body: {"comments": […]} of the view (both kind and key
// given; an unknown kind is 400) or of the whole repository, oldest first, in
// pieces of about kCommentListPieceBytes that join to the whole text. A piece
// ends after a whole comment, so one comment of any size is one piece or part
// of one.
inline constexpr std::size_t kCommentListPieceBytes = 256 * 1024;
std::vector<std::string> comment_list_json(sqlite::Connection& conn, std::int64_t repo_id,
                                           const CommentListQuery& query);

boost::asio::awaitable<http::HttpResponse> list_comments(std::shared_ptr<state::AppState> state,
                                                   std::string slug, CommentListQuery query);
boost::asio::awaitable<http::HttpResponse> create_comment(std::shared_ptr<state::AppState> state,
                                                    std::string slug, NewCommentBody body);
boost::asio::awaitable<http::HttpResponse> update_comment(std::shared_ptr<state::AppState> state,
                                                    std::string slug, std::string id,
                                                    UpdateCommentBody body);
boost::asio::awaitable<http::HttpResponse> delete_comment(std::shared_ptr<state::AppState> state,
                                                    std::string slug, std::string id);

void comment_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::comment_handlers
