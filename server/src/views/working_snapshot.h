#pragma once
// working_snapshot: the uncommitted changes of one checkout or worktree, read
// so that they belong to one state of HEAD, and the last good reading served
// while a rebase, merge or the like is in progress there.
//
// Blocking; any number at once. Not shared between callers: each call while no
// operation runs takes a diff of its own, and the later store wins. The
// snapshot cache and the stat memo each have their own lock; none is held
// while git runs.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/repo_state.h"
#include "config/diff_limits.h"
#include "git/diff_run.h"
#include "git/location.h"
#include "git/operations.h"

namespace qm::views {

struct WorkingView {
  std::shared_ptr<const git::WorkingSnapshot> snapshot;
  // Set only when the snapshot is an earlier one, served because this
  // operation is in progress.
  std::optional<git::GitOperation> operation;
};

// `key` is the working view's key (the worktree as the request named it), used
// only as the snapshot cache's key; `location` is where it lies. Throws
// ApiError: Git when the refs or the diff cannot be read; Busy "checkout
// changed while reading the working tree; retrying" when HEAD moved meanwhile;
// Busy "{label}; no previous working-tree snapshot is available. Committed
// branches remain accessible." during an operation with nothing kept.
WorkingView working_snapshot(state::RepoState& repo, const std::string& key,
                             const git::RepoLocation& location, const DiffLimits& limits);

// Test seam: runs after the diff was taken and before the refs are read again.
void set_after_working_diff_hook(std::function<void()> hook);

}  // namespace qm::views
