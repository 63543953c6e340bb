#pragma once
// The branch panel's data: the rows git gives (kept in each RepoState's memo
// while no ref moves) and the per-branch notes the main database keeps.
//
// Three blocking jobs, run one after another by the handler: the context
// (fresh refs and the operation in progress, read from files only, so a memo
// hit starts no git process), the database notes, and on a memo miss the
// listing itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/repo_state.h"
#include "config/config.h"
#include "git/branch_listing.h"
#include "git/operations.h"
#include "git/refs.h"
#include "store/main_db.h"

namespace qm::state {

// What RepoState::branch_memo holds: the rows in the panel's order.
struct BranchList {
  std::vector<git::BranchInfo> branches;
};

}  // namespace qm::state

namespace qm::branches {

struct ListContext {
  // Read now from the checkout's files; absent when they cannot be read (the
  // caller then takes the poller's last sample).
  std::shared_ptr<const git::RefsSnapshot> refs;
  std::optional<git::GitOperation> operation;
};

// Never fails. The refs come through a refs cache of the repository's own
// (git/refs_cache.h: only what moved is read again, and everything after the
// file watcher saw a change under refs/ since the last request), or from
// read_refs where the cache cannot read them.
ListContext list_context_job(const Config& config, state::RepoState& repo);

// The notes of every branch of a repository, existing in git or not, in the
// database's row order.
struct BranchMetadata {
  std::vector<std::string> described_branches;
  std::vector<std::pair<std::string, std::int64_t>> branch_activity;  // branch, ms since epoch
  std::vector<std::pair<std::string, std::string>> branch_bases;      // branch, base
};

// Three reads on one pooled connection; storage errors are thrown unchanged.
BranchMetadata branch_metadata_job(const store::MainDb& db, std::int64_t repo_id);

// Lists the branches against the default branch (or its upstream when the
// default only lags behind it) and stores the list in the memo under `refs`
// and `default_branch`. Throws GitError when the listing fails; the memo then
// keeps what it had.
std::shared_ptr<const state::BranchList> list_branches_job(
    state::RepoState& repo, const std::string& default_branch,
    std::shared_ptr<const git::RefsSnapshot> refs,
    const std::optional<std::string>& current_branch);

}  // namespace qm::branches
