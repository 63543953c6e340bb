#pragma once
// load_view_diff: a view resolved and the paths its diff touches (every file
// for a tree view), loaded through the same cache entries the diff endpoint
// fills, so a search limited to a view and the page showing it share one git
// run. Blocking.
#include <cstddef>
#include <string>
#include <vector>

#include "state/repo_state.h"
#include "config/config.h"
#include "config/diff_limits.h"
#include "sqlite/pool.h"
#include "views/view_ref.h"

namespace qm::views {

struct ViewDiffPaths {
  ResolvedView view;
  std::vector<std::string> paths;  // a renamed file under its new path only
  // The diff or listing was cut at a limit (or git's time): files past the cut
  // are not among the paths.
  bool cut = false;
};

// Throws ApiError: resolution's errors; NotFound "no worktree '{key}' in this
// repo" and Busy with the operation's label for working views; Git when a diff
// or listing fails. Disk views give no paths.
ViewDiffPaths load_view_diff(const state::RepoState& repo, const Config& config, const ViewRef& ref,
                             const DiffLimits& limits, std::size_t tree_limit, sqlite::Pool& main_pool);

}  // namespace qm::views
