/*
 * Collects the commits shown for a branch, or a single commit by id. The listing settles the
 * comparison base first, takes the commits between the merge base and the branch, and falls back
 * to the newest commits when that range is empty or not wanted.
 */
#include "branches/commit_list.h"

#include <algorithm>

#include "git/branches.h"
#include "git/command.h"
#include "git/commit_stats.h"
#include "store/rows.h"

namespace qm::branches {

std::uint32_t effective_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultCommitLimit;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*limit, 1, kMaxCommitLimit));
}

CommitList list_commits_job(const store::MainDb& db, const std::filesystem::path& checkout,
                            std::int64_t repo_id, const std::string& default_branch,
                            const std::string& branch, std::uint32_t limit) {
  std::optional<std::string> stored;
  {
    // The scope releases the connection before the git commands below run.
    auto conn = db.conn();
    stored = store::branch_base_get(*conn, repo_id, branch);
  }
  // Never let a request's branch reach git where it could read as an option.
  git::require_revision(branch);
  const std::string base = stored.value_or(default_branch);
  // A default branch with a stored base of its own is still compared with that base.
  const bool own_history = !stored && branch == default_branch;
  const std::string comparison = git::base_or_upstream(checkout, base);

  CommitList list;
  list.merge_base = git::merge_bases(checkout, comparison, branch).value_or(comparison);
  std::vector<git::CommitInfo> commits;
  if (!own_history) commits = git::range_commits(checkout, list.merge_base, branch);
  if (commits.empty()) {
    // One commit more than the limit is requested, so that truncation shows: with a limit of 20, a
    // 21st commit sets the flag and the oldest is dropped.
    commits = git::log_commits(checkout, branch, std::uint64_t{limit} + 1);
    list.mode = "recent";
  } else {
    list.mode = "ahead";
  }
  if (commits.size() > limit) {
    list.truncated = true;
    commits.erase(commits.begin(), commits.end() - static_cast<std::ptrdiff_t>(limit));
  }
  // Runs after the cut, so dropped commits cost no counting.
  if (list.mode == "ahead") commits = git::commit_stat(checkout, std::move(commits));
  list.commits = std::move(commits);
  return list;
}

git::CommitInfo get_commit_job(const std::filesystem::path& checkout, const std::string& sha) {
  git::CommitInfo commit = git::commit_info(checkout, sha);
  commit.via_merge = false;
  return commit;
}

}  // namespace qm::branches
