#pragma once
// Replies on the comments of a review. A reply row names its comment only, so
// a conversation follows the comment into every review that holds it; the
// review a request names serves to check that the comment is in its set.
// Neither the review's status nor the comment's flags play a part.
//
// On one connection of the caller's blocking job. Reply ids are made ids; a
// clash draws another (store/fresh_id.h).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/connection.h"
#include "store/reviews.h"

namespace qm::reviews {

// One reply as a person or an agent writes it; checked by the caller.
struct NewReply {
  std::string comment_id;
  std::string author;  // "human" or "agent"
  std::string body;    // already trimmed
  std::optional<std::string> commit_sha;
};

// One answer of an agent's batch: stored exactly as sent, author "agent".
struct AgentAnswer {
  std::string comment_id;
  std::string body;
  std::optional<std::string> commit_sha;
};

// 404 "that comment is not in this review" unless the review's set holds the
// comment, then one insert on its own. A comment deleted between the two
// fails the insert on its foreign key: the same 404, since that is what the
// check gives a moment later. Gives the stored reply.
store::ReviewMessage add_reply(sqlite::Connection& conn, std::string_view review_id,
                               const NewReply& reply);

// Every answer or none: 400 "comment {id} is not in this review — no replies
// were saved" for the first answer whose comment the set does not hold, then
// one row per answer (one created_at) in one immediate transaction, the check
// inside it. Gives the review's detail after; 404 "no such review" when it is
// gone by then.
store::ReviewDetail add_agent_answers(sqlite::Connection& conn, std::string_view review_id,
                                      const std::vector<AgentAnswer>& answers);

// Called by add_reply between its check and its insert (tests only; none by
// default). Gives the previous hook.
using ReplyCheckedHook = std::function<void(std::string_view comment_id)>;
ReplyCheckedHook set_reply_checked_hook(ReplyCheckedHook hook);

}  // namespace qm::reviews
