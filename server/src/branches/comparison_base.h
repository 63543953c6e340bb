#pragma once
// Comparison bases: the branch each branch is compared with when it should not
// be the default branch (one aimed at another integration branch). Only the
// choice is kept here, one row of branch_base per branch; the branch list, the
// commit list and the views decide what it means.
//
// Both jobs run on the blocking pool; storage errors are thrown unchanged,
// refusals as ApiError::bad_request.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "store/main_db.h"

namespace qm::branches {

// The stored base of `branch` (exactly as given; it need not exist in git).
std::optional<std::string> get_branch_base_job(const store::MainDb& db, std::int64_t repo_id,
                                               const std::string& branch);

// Sets the base of the local branch `branch` to `requested` trimmed, or clears it
// when `requested` is absent or blank, and gives what the row holds afterwards.
// Refuses with 400 "no such branch '{branch}'" (also when clearing), "a branch
// cannot be based on itself", and "no such branch '{base}'" when the trimmed
// base is neither a local nor a remote-tracking branch.
std::optional<std::string> set_branch_base_job(const store::MainDb& db,
                                               const std::filesystem::path& checkout,
                                               std::int64_t repo_id, const std::string& branch,
                                               const std::optional<std::string>& requested);

}  // namespace qm::branches
