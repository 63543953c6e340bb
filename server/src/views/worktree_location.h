#pragma once
// Where a working view's worktree lies: the key of a working view names the
// repository's own checkout ("") or a worktree by its path relative to the
// repository's source root. File-system reads only; blocking jobs.
#include <string_view>

#include "state/repo_state.h"
#include "config/config.h"
#include "git/location.h"

namespace qm::views {

// Throws ApiError::not_found "no worktree '{key}' in this repo" when the key
// leaves the source root or names no folder.
git::RepoLocation worktree_location(const Config& config, const state::RepoState& repo,
                                    std::string_view key);

}  // namespace qm::views
