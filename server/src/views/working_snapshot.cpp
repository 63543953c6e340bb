/*
 * Takes a working-tree diff between two readings of the refs and keeps it only when HEAD is the
 * same in both. A git operation is looked for before the diff and again after it; when one is
 * found, the snapshot last cached under the key is served instead, or Busy is thrown if there is
 * none.
 */
#include "views/working_snapshot.h"

#include <mutex>
#include <utility>

#include "base/api_error.h"
#include "base/timestamp.h"
#include "cache/size_estimates.h"
#include "git/command.h"
#include "git/refs.h"

namespace qm::views {
namespace {

std::mutex hook_mu;
std::function<void()> after_diff_hook;

// Copies the hook under the lock and calls it after the release, so a hook that itself calls
// set_after_working_diff_hook does not deadlock.
void run_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = after_diff_hook;
  }
  if (hook) hook();
}

git::RefsSnapshot refs_of(const git::RepoLocation& location) {
  try {
    return git::read_refs(location);
  } catch (const git::GitError& e) {
    throw git::reply_error(e);
  }
}

WorkingView served_during(const state::RepoState& repo, const std::string& key,
                          const git::GitOperation& op) {
  if (auto kept = repo.snapshot_cache.get(key)) return {std::move(kept), op};
  throw ApiError::busy(std::string(op.label) +
                       "; no previous working-tree snapshot is available. Committed branches "
                       "remain accessible.");
}

}  // namespace

void set_after_working_diff_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mu);
  after_diff_hook = std::move(hook);
}

WorkingView working_snapshot(state::RepoState& repo, const std::string& key,
                             const git::RepoLocation& location, const DiffLimits& limits) {
  if (auto op = git::in_progress_operation(location)) return served_during(repo, key, *op);
  const git::RefsSnapshot before = refs_of(location);
  std::optional<diff::DiffSet> diff;
  std::optional<std::string> failure;
  try {
    diff = git::run_diff(location, limits);
  } catch (const git::GitError& e) {
    // An operation that began meanwhile explains the failure better.
    failure = e.what();
  }
  run_hook();
  if (auto op = git::in_progress_operation(location)) return served_during(repo, key, *op);
  if (failure) throw ApiError::git(*failure);
  const git::RefsSnapshot after = refs_of(location);
  // Both fields count: switching between two branches on the same commit leaves head as it was and
  // changes only head_ref.
  if (after.head != before.head || after.head_ref != before.head_ref) {
    throw ApiError::busy("checkout changed while reading the working tree; retrying");
  }
  // The diff holds a value here: a GitError was rethrown above through failure, and other
  // exceptions have already left the function.
  auto snapshot = std::make_shared<const git::WorkingSnapshot>(
      git::WorkingSnapshot{std::move(*diff), base::now_rfc3339()});
  repo.snapshot_cache.insert(key, snapshot,
                             cache::snapshot_size_estimate(snapshot->diff, snapshot->snapshot_at));
  repo.stat_memo.forget(key);
  return {std::move(snapshot), std::nullopt};
}

}  // namespace qm::views
