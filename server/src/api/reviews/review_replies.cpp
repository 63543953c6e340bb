/*
 * Adds replies to a review's comments, either one message from a person or agent, or a batch of
 * agent answers. Both handlers first confirm that the review belongs to the repository, then hand
 * the parsed input to one database job. The single route checks and trims its message before the
 * job and replies with that message alone; the batch route passes its answers on as sent and
 * replies with the whole review.
 */
#include "api/reviews/review_replies.h"

#include <utility>

#include "api/reviews/review_json.h"
#include "api/db_jobs.h"
#include "api/reviews/reviews_requests.h"
#include "base/api_error.h"
#include "base/whitespace.h"
#include "http/responses.h"

namespace qm::api::review_handlers {

NewMessageBody NewMessageBody::from_json(http::JsonObjectReader& r) {
  NewMessageBody b;
  b.reply.comment_id = r.required_str("comment_id");
  b.reply.body = r.required_str("body");
  // The default covers only an absent or null author: an empty string stays empty and is refused
  // in add_message.
  b.reply.author = r.optional_str("author").value_or("human");
  b.reply.commit_sha = r.optional_str("commit_sha");
  return b;
}

RespondItem RespondItem::from_json(http::JsonObjectReader& r) {
  RespondItem item;
  item.answer.comment_id = r.required_str("comment_id");
  item.answer.body = r.required_str("body");
  item.answer.commit_sha = r.optional_str("commit_sha");
  return item;
}

RespondBody RespondBody::from_json(http::JsonObjectReader& r) {
  return RespondBody{r.required_record_list<RespondItem>("responses")};
}

boost::asio::awaitable<http::HttpResponse> add_message(std::shared_ptr<state::AppState> state,
                                                 std::string slug, std::string id,
                                                 NewMessageBody body) {
  co_await review_in_repo(state, std::move(slug), id);
  qm::reviews::NewReply reply = std::move(body.reply);
  if (reply.author != "human" && reply.author != "agent") {
    throw ApiError::bad_request("author must be 'human' or 'agent'");
  }
  // The trimmed text becomes a new string before it replaces reply.body, and this must come before
  // the empty check: "  ok " is stored as "ok", while a body of spaces alone becomes "" and is
  // refused.
  reply.body = std::string(base::trim_unicode_whitespace(reply.body));
  if (reply.body.empty()) throw ApiError::bad_request("message body cannot be empty");
  auto work = [id = std::move(id), reply = std::move(reply)](sqlite::Connection& conn) {
    return qm::reviews::add_reply(conn, id, reply);
  };
  const store::ReviewMessage stored = co_await on_main_db(*state, std::move(work));
  co_return http::json_record_response(
      [&](std::string& out) { json_reviews::write_message(out, stored); });
}

boost::asio::awaitable<http::HttpResponse> respond(std::shared_ptr<state::AppState> state, std::string slug,
                                             std::string id, RespondBody body) {
  co_await review_in_repo(state, std::move(slug), id);
  std::vector<qm::reviews::AgentAnswer> answers;
  answers.reserve(body.responses.size());
  // Unwraps the parsed items in the order sent. Nothing is trimmed or refused here, so even an
  // empty list goes on to add_agent_answers.
  for (RespondItem& item : body.responses) answers.push_back(std::move(item.answer));
  auto work = [id = std::move(id), answers = std::move(answers)](sqlite::Connection& conn) {
    return qm::reviews::add_agent_answers(conn, id, answers);
  };
  const store::ReviewDetail detail = co_await on_main_db(*state, std::move(work));
  co_return review_json_response(detail);
}

}  // namespace qm::api::review_handlers
