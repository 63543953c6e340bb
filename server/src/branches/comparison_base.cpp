/*
 * Reads and changes the base stored for a branch. A change is checked against git first, then
 * written, and the row is read back as the result; clearing takes the same path with an empty
 * name.
 */
#include "branches/comparison_base.h"

#include "base/api_error.h"
#include "base/timestamp.h"
#include "base/whitespace.h"
#include "git/branches.h"
#include "git/command.h"
#include "store/rows.h"

namespace qm::branches {
namespace {

// A git failure counts as "does not exist", so the caller refuses the base instead of passing the
// error on.
bool remote_tracking_exists(const std::filesystem::path& checkout, const std::string& name) {
  try {
    return git::exit_code_in(checkout, {"show-ref", "--verify", "--quiet", "refs/remotes/" + name}) ==
           0;
  } catch (const git::GitError&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> get_branch_base_job(const store::MainDb& db, std::int64_t repo_id,
                                               const std::string& branch) {
  auto conn = db.conn();
  return store::branch_base_get(*conn, repo_id, branch);
}

std::optional<std::string> set_branch_base_job(const store::MainDb& db,
                                               const std::filesystem::path& checkout,
                                               std::int64_t repo_id, const std::string& branch,
                                               const std::optional<std::string>& requested) {
  if (!git::branch_exists(checkout, branch))
    throw ApiError::bad_request("no such branch '" + branch + "'");
  // An absent request and a blank one both become the empty string, which means clear from here
  // on.
  std::string trimmed =
      requested ? std::string(base::trim_unicode_whitespace(*requested)) : std::string();
  if (!trimmed.empty()) {
    if (trimmed == branch) throw ApiError::bad_request("a branch cannot be based on itself");
    // "origin/dev" passes when refs/remotes/origin/dev exists, even without a local branch of that
    // name.
    if (!git::branch_exists(checkout, trimmed) && !remote_tracking_exists(checkout, trimmed))
      throw ApiError::bad_request("no such branch '" + trimmed + "'");
  }
  {
    auto conn = db.conn();
    if (trimmed.empty()) {
      conn->execute("DELETE FROM branch_base WHERE repo_id = ?1 AND branch = ?2", repo_id, branch);
    } else {
      conn->execute(
          "INSERT INTO branch_base (repo_id, branch, base, updated_at) VALUES (?1, ?2, ?3, ?4)\n"
          "ON CONFLICT(repo_id, branch) DO UPDATE SET base = excluded.base,\n"
          "  updated_at = excluded.updated_at",
          repo_id, branch, trimmed, base::now_rfc3339());
    }
  }
  // The connection used for the write is already released, so the job holds one at a time. Another
  // request's write may come between, and its value is then returned.
  auto conn = db.conn();
  return store::branch_base_get(*conn, repo_id, branch);
}

}  // namespace qm::branches
