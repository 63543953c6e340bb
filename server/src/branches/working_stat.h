#pragma once
// The uncommitted-work badge of one checkout (the main one or a linked
// worktree): lines added and deleted against HEAD, files changed, and when
// they were last touched; and the branch activity those edits record.
//
// The handler looks in the repository's StatMemo first; a miss takes the
// repository's stat lock and runs working_stat_job, which computes, records
// the activity of the checked-out branch, announces an advance, and stores the
// result. All jobs run on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "config/config.h"
#include "git/location.h"
#include "git/worktree_stats.h"

namespace qm::branches {

// The checkout `worktree` names ("" = the repository's own). Throws
// ApiError::not_found "no worktree '{worktree}' in this repo" when it leaves
// the source's root or names no folder, ApiError::busy with the operation's
// label while a git operation is in progress there.
git::RepoLocation worktree_location_job(const Config& config, const state::RepoState& repo,
                                        const std::string& worktree);

// "<HEAD's ref>:<HEAD's id>", each empty when absent. Throws GitError when the
// refs cannot be read.
std::string head_fingerprint_job(const git::RepoLocation& location);

struct StatKey {
  std::string worktree;     // as the request gave it
  std::string fingerprint;  // from head_fingerprint_job
  // Present when the result may follow the index generation (the main
  // checkout while the indexer keeps up with it); the untracked files' line
  // counts then come from the index.
  std::optional<std::uint64_t> generation;
};

// Computes the stat as a background job (its git runs take the bulk limiter),
// refusing while a git operation is in progress; when HEAD stayed on one local
// branch throughout, raises that branch's activity to the stat's time (never
// past now) and announces an advance; stores the result in the memo.
git::WorkingStat working_stat_job(const state::AppState& state, state::RepoState& repo,
                                  const git::RepoLocation& location, const StatKey& key);

// Raises the branch's activity time to min(`touched_at_ms`, now) and announces
// it ("described" null) when it moved. One statement, autocommit.
void record_activity(const state::AppState& state, const state::RepoState& repo,
                     const std::string& branch, std::int64_t touched_at_ms);

// Milliseconds since the Unix epoch now.
std::int64_t now_ms();

}  // namespace qm::branches
