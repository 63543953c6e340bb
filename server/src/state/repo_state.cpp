/*
 * Builds the record of one repository and guards the fields that change later. Each getter copies
 * its field out under that field's mutex, so what a reader holds is unaffected by a later set. The
 * setters are independent of one another: nothing here carries a change from one field to the
 * next.
 */
#include "state/repo_state.h"

#include "fswatch/file_watcher.h"
#include "fswatch/pending_changes.h"

namespace qm::state {

// cache_bytes is a plain number, so reading it beside the move of `init` is safe.
RepoState::RepoState(Init init)
    : RepoState(std::move(init), cache::split_budget(init.cache_bytes)) {}

// Members are initialised in declaration order, so default_branch_ copies the override before
// default_branch_override_ moves it away; reversing the two declarations would read a moved-from
// string. With the override "dev" both hold "dev"; without one the branch is "" and the override
// stays unset.
RepoState::RepoState(Init init, cache::CacheBudgets budgets)
    : slug(std::move(init.slug)),
      name(std::move(init.name)),
      rel_path(std::move(init.rel_path)),
      path(std::move(init.path)),
      pending(init.pending ? std::move(init.pending) : std::make_shared<fswatch::PendingChanges>()),
      availability(RepoAvailability::ready()),
      id(init.id),
      source_id(init.source_id),
      diff_cache(budgets.diff),
      snapshot_cache(budgets.snapshot),
      commit_cache(budgets.commit),
      blob_cache(budgets.blob),
      tree_cache(budgets.tree),
      blame_cache(budgets.blame),
      default_branch_(init.default_branch_override.value_or("")),
      default_branch_override_(std::move(init.default_branch_override)) {
  // Takes the version from 0 to 1, so a wait that passes 0 as its seen version is not enlisted.
  availability.publish(RepoAvailability::starting());
}

std::string RepoState::default_branch() const {
  std::lock_guard lock(default_branch_mu_);
  return default_branch_;
}

void RepoState::set_default_branch(std::string branch) {
  std::lock_guard lock(default_branch_mu_);
  default_branch_ = std::move(branch);
}

std::optional<std::string> RepoState::default_branch_override() const {
  std::lock_guard lock(override_mu_);
  return default_branch_override_;
}

// Changes the override alone: default_branch() keeps returning the earlier name until
// set_default_branch is called.
void RepoState::set_default_branch_override(std::optional<std::string> branch) {
  std::lock_guard lock(override_mu_);
  default_branch_override_ = std::move(branch);
}

std::shared_ptr<const git::RefsSnapshot> RepoState::refs_snapshot() const {
  std::lock_guard lock(refs_mu_);
  return refs_;
}

void RepoState::set_refs(std::shared_ptr<const git::RefsSnapshot> refs) {
  // Null becomes an empty snapshot, built before the lock is taken, so readers can dereference
  // refs_snapshot() without a check.
  if (!refs) refs = std::make_shared<const git::RefsSnapshot>();
  std::lock_guard lock(refs_mu_);
  // The replaced snapshot is freed after the lock, by `refs` going out of scope.
  std::swap(refs_, refs);
}

bool RepoState::publish_status(RepoAvailability availability_value) {
  return availability.publish(std::move(availability_value));
}

std::shared_ptr<fswatch::FileWatcher> RepoState::fs_watcher() const {
  std::lock_guard lock(fs_watcher_mu_);
  return fs_watcher_;
}

std::shared_ptr<fswatch::FileWatcher> RepoState::set_fs_watcher(
    std::shared_ptr<fswatch::FileWatcher> w) {
  std::lock_guard lock(fs_watcher_mu_);
  // After the swap `w` holds the earlier watcher, null on the first call. If the caller drops the
  // last reference, the watcher is destroyed outside this lock.
  std::swap(fs_watcher_, w);
  return w;
}

std::optional<std::string> RepoState::last_error() const {
  std::lock_guard lock(last_error_mu_);
  return last_error_;
}

void RepoState::set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(last_error_mu_);
  last_error_ = std::move(text);
}

}  // namespace qm::state
