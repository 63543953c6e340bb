#pragma once
// In-progress operations: a rebase, merge, cherry-pick, revert or bisect left
// unfinished in a checkout, or a git command writing its index right now. They
// are found from the marker files git leaves in the checkout's own git
// directory, without running git, so the poller can ask on every pass.
//
// Detection never fails: an entry that cannot be examined counts as absent.
// Stateless; safe on any number of threads at once.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/location.h"

namespace qm::git {

struct GitOperation {
  std::string_view kind;   // "rebase", "merge", "cherry_pick", "revert", "bisect", "lock"
  std::string_view label;  // shown to people, e.g. "Rebase in progress"
  // The pending commit message of a merge, cherry-pick or revert: MERGE_MSG
  // without its "#" lines, trimmed, at most 2000 characters; absent when empty.
  std::optional<std::string> message;

  bool operator==(const GitOperation&) const = default;
};

// The operation found in `git_dir` (a checkout's own git directory, never the
// common one: another worktree's operation is not ours). An "index.lock" counts
// while it is younger than 120 seconds at `now`, or dated after `now`; older
// ones are leftovers of a git that died.
std::optional<GitOperation> detect_operation(const std::filesystem::path& git_dir,
                                             std::chrono::system_clock::time_point now);

// The operation of a checkout at the current time; nothing when it has no git
// directory.
std::optional<GitOperation> in_progress_operation(const RepoLocation& location);

// Throws ApiError::busy with the operation's label when one is in progress, so
// work that would act on a half-finished checkout is refused and retried later.
void refuse_during_operation(const RepoLocation& location);

}  // namespace qm::git
