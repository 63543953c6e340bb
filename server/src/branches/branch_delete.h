#pragma once
// Deleting a local branch, optionally after pushing it so that no commit is
// lost, then forgetting what the server kept about it (its activity row and its
// section membership, raising the sections revision when one went).
//
// Once started the job runs to its end even when the request is abandoned: it
// puts a flag of its own, which nothing sets, in the thread's cancel slot, so a
// push is never left without its local deletion for that reason.
//
// Only an existing local branch is ever pushed, and only as the exact refspec
// "refs/heads/<b>:refs/heads/<b>" after "--end-of-options": a bare name would be
// read by git push as a refspec (":main" deletes the remote's main, "+x"
// force-pushes, "a:b" writes another branch, "HEAD" and tags push other things).
//
// Runs on the blocking pool. Refusals are thrown as ApiError; storage failures
// as SqliteError and a failed listing of the remotes as GitError (the caller
// maps both).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/main_db.h"

namespace qm::branches {

inline constexpr std::uint64_t kPushTimeLimitSecs = 60;
// Makes a push over SSH use the user's own agent and configuration, accept a
// host key it has never seen, and fail instead of asking for a password.
inline constexpr std::string_view kPushSshCommand =
    "ssh -o StrictHostKeyChecking=accept-new -o BatchMode=yes";

struct DeleteOutcome {
  bool pushed = false;
  std::optional<std::string> remote;  // the remote pushed to
};

// The remote a push goes to among git's remote names in git's order: the only
// one, else "origin" when present, else the first. Nothing for none.
std::optional<std::string> choose_push_remote(const std::vector<std::string>& remotes);

// The checked-out branch refusal: BadRequest "refusing to delete the
// currently checked-out branch" when HEAD of `checkout` (read now, or
// `sampled_head_ref` when the refs cannot be read) is refs/heads/`branch`.
void refuse_checked_out(const std::filesystem::path& checkout, std::string_view branch,
                        const std::optional<std::string>& sampled_head_ref);

// BadRequest "no such branch '{branch}'" unless refs/heads/`branch` exists;
// then pushes (when `push`), deletes the branch with "branch -D" and forgets its
// rows. A failed push deletes nothing ("push failed, branch not deleted: ...");
// a failed local deletion leaves the pushed branch and its rows.
DeleteOutcome delete_branch_job(const store::MainDb& db, std::int64_t repo_id,
                                const std::filesystem::path& checkout, const std::string& branch,
                                bool push);

}  // namespace qm::branches
