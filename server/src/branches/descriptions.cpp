/*
 * Stores or clears a branch's description and tells listeners about it. The row and the branch's
 * activity change in one transaction, the event follows the commit, and the result is read back
 * over the same connection.
 */
#include "branches/descriptions.h"

#include "base/timestamp.h"
#include "base/whitespace.h"
#include "branches/working_stat.h"
#include "sqlite/transaction.h"

namespace qm::branches {

std::optional<store::BranchDescription> get_branch_description_job(const store::MainDb& db,
                                                                std::int64_t repo_id,
                                                                const std::string& branch) {
  auto conn = db.conn();
  return store::branch_description_get(*conn, repo_id, branch);
}

std::optional<store::BranchDescription> set_branch_description_job(
    const store::MainDb& db, const events::Sender& sender, const std::string& slug,
    std::int64_t repo_id, const std::string& branch, const std::optional<std::string>& body,
    const std::optional<std::string>& author) {
  const std::string trimmed = body ? std::string(base::trim_unicode_whitespace(*body)) : "";
  const bool described = !trimmed.empty();
  // Taken once, so the activity touch and the event carry the same time.
  const std::int64_t touched_at = now_ms();
  auto conn = db.conn();
  {
    sqlite::Transaction tx(*conn, sqlite::Transaction::Kind::Deferred);
    if (described) {
      conn->execute(
          "INSERT INTO branch_description (repo_id, branch, body, author, updated_at)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5)\n"
          "ON CONFLICT(repo_id, branch) DO UPDATE SET body = excluded.body,\n"
          "  author = excluded.author, updated_at = excluded.updated_at",
          repo_id, branch, trimmed, author.value_or("agent"), base::now_rfc3339());
    } else {
      conn->execute("DELETE FROM branch_description WHERE repo_id = ?1 AND branch = ?2", repo_id,
                    branch);
    }
    // Runs for a clear as well, even when there was no row to delete, so either kind of write
    // counts as activity.
    store::branch_activity_touch(*conn, repo_id, branch, touched_at);
    tx.commit();
  }
  // The event carries this write's time even when a later one was stored.
  events::ChangeEvent::BranchActivityChanged changed{slug, branch, touched_at, described};
  // Sent only after the commit, so a listener that reads the database at once can already see this
  // write. If the transaction throws, this line is not reached.
  sender.send(events::ChangeEvent{std::move(changed)});
  return store::branch_description_get(*conn, repo_id, branch);
}

}  // namespace qm::branches
