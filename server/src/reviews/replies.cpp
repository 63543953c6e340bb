/*
 * Adds replies to a review's comments, either singly or as an agent's batch. Both paths load the
 * review's comment ids first and refuse a comment outside them. The single reply checks and
 * inserts without a shared transaction, so it also has to translate a foreign key failure; the
 * batch does both under one transaction. The hook slot is process-wide state behind a mutex.
 */
#include "reviews/replies.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/api_error.h"
#include "base/timestamp.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/transaction.h"
#include "store/fresh_id.h"

namespace qm::reviews {
namespace {

std::mutex hook_mu;
// Callers must hold hook_mu while they use the returned reference.
ReplyCheckedHook& hook_slot() {
  static ReplyCheckedHook hook;
  return hook;
}

void run_checked_hook(std::string_view comment_id) {
  ReplyCheckedHook hook;
  {
    std::lock_guard lock(hook_mu);
    // Copied under the lock and called after it is released, so a hook may itself call
    // set_reply_checked_hook without deadlocking, and a slow one does not block other threads.
    hook = hook_slot();
  }
  if (hook) hook(comment_id);
}

constexpr std::string_view kNotInReview = "that comment is not in this review";

}  // namespace

ReplyCheckedHook set_reply_checked_hook(ReplyCheckedHook hook) {
  std::lock_guard lock(hook_mu);
  return std::exchange(hook_slot(), std::move(hook));
}

store::ReviewMessage add_reply(sqlite::Connection& conn, std::string_view review_id,
                               const NewReply& reply) {
  const auto ids = store::review_comment_ids(conn, review_id);
  if (std::find(ids.begin(), ids.end(), reply.comment_id) == ids.end()) {
    throw ApiError::not_found(std::string(kNotInReview));
  }
  run_checked_hook(reply.comment_id);

  // The id stays empty until the insert below succeeds with a generated one; the other fields are
  // bound from this struct, so the reply returned matches the row.
  store::ReviewMessage stored{"",         reply.comment_id, reply.author,
                              reply.body, reply.commit_sha, base::now_rfc3339()};
  auto insert = conn.prepare(
      "INSERT INTO review_message (id, comment_id, author, body, commit_sha, created_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  try {
    stored.id = store::insert_with_fresh_id([&](const std::string& id) {
      // This may run again with another id after a clash, so the statement is reset before each
      // binding.
      insert.reset();
      insert.bind_all(id, stored.comment_id, stored.author, stored.body, stored.commit_sha,
                      stored.created_at);
      insert.run();
    });
  } catch (const sqlite::SqliteError& e) {
    // Only the foreign key case means the comment has gone; any other SQLite error passes through
    // unchanged.
    if (e.code() == SQLITE_CONSTRAINT_FOREIGNKEY) {
      throw ApiError::not_found(std::string(kNotInReview));
    }
    throw;
  }
  return stored;
}

store::ReviewDetail add_agent_answers(sqlite::Connection& conn, std::string_view review_id,
                                      const std::vector<AgentAnswer>& answers) {
  {
    sqlite::Transaction tx(conn);
    const auto ids = store::review_comment_ids(conn, review_id);
    // The set holds views into `ids`, which must therefore outlive it and stay unmodified.
    const std::unordered_set<std::string_view> held(ids.begin(), ids.end());
    // The whole batch is checked before the first insert, so the error names the first bad answer
    // in the order sent.
    for (const AgentAnswer& a : answers) {
      if (!held.contains(a.comment_id)) {
        throw ApiError::bad_request("comment " + a.comment_id +
                                    " is not in this review — no replies were saved");
      }
    }
    const std::string now = base::now_rfc3339();
    auto insert = conn.prepare(
        "INSERT INTO review_message (id, comment_id, author, body, commit_sha, created_at)\n"
        "VALUES (?1, ?2, 'agent', ?3, ?4, ?5)");
    for (const AgentAnswer& a : answers) {
      store::insert_with_fresh_id([&](const std::string& id) {
        insert.reset();
        insert.bind_all(id, a.comment_id, a.body, a.commit_sha, now);
        insert.run();
      });
    }
    tx.commit();
  }
  auto detail = store::load_review_detail(conn, review_id);
  if (!detail) throw ApiError::not_found("no such review");
  return std::move(*detail);
}

}  // namespace qm::reviews
