/*
 * Keeps the changing state of one repository behind short accessors. Each group of values has its
 * own mutex, held for a copy, a comparison, a swap or a map step, and getters hand out copies or
 * shared pointers that stay valid after the lock is gone. Two memos hold type-erased results: one
 * slot for branches, matched on refs and base, and one entry per worktree, matched on head and
 * then on index generation or age. Since the locks are separate, two getters called in turn may
 * see different moments.
 */
#include "app/repo_state.h"

namespace qm::app {

// cache_bytes is a plain number, so reading it beside the move of `init` is safe.
RepoState::RepoState(Init init)
    : RepoState(std::move(init), cache::split_budget(init.cache_bytes)) {}

// default_branch_ copies the override before default_branch_override_ moves it away. Members are
// initialised in the order of their declaration, so default_branch_ has to be declared first.
// Without an override the default branch starts as an empty string.
RepoState::RepoState(Init init, cache::CacheBudgets budgets)
    : slug(std::move(init.slug)),
      name(std::move(init.name)),
      rel_path(std::move(init.rel_path)),
      path(std::move(init.path)),
      pending(std::move(init.pending)),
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

// Leaves default_branch_ as it is: a caller that wants the branch in use to follow the override
// must call set_default_branch too, and a reader between the two calls sees one old and one new
// value.
void RepoState::set_default_branch_override(std::optional<std::string> branch) {
  std::lock_guard lock(override_mu_);
  default_branch_override_ = std::move(branch);
}

// The whole snapshot is copied under one lock, so its refs and head come from the same set_refs
// call.
git::RefsSnapshot RepoState::refs_snapshot() const {
  std::lock_guard lock(refs_mu_);
  return refs_;
}

void RepoState::set_refs(git::RefsSnapshot refs) {
  std::lock_guard lock(refs_mu_);
  refs_ = std::move(refs);
}

std::shared_ptr<const void> RepoState::branch_memo_lookup(const git::RefsSnapshot& refs,
                                                          const std::string& base) const {
  std::lock_guard lock(branch_memo_mu_);
  if (!branch_memo_) return nullptr;
  const BranchMemo& m = *branch_memo_;
  // Cheapest differences first: the number of refs, then each pair in order.
  if (m.refs.refs.size() != refs.refs.size() || m.refs.refs != refs.refs) return nullptr;
  // Equal refs are not enough, because HEAD can switch to another branch while every ref stays
  // where it was.
  if (m.refs.head != refs.head || m.refs.head_ref != refs.head_ref) return nullptr;
  if (m.base != base) return nullptr;
  return m.value;
}

// There is a single slot, so storing for another base or other refs pushes out the previous
// result. The value's type is erased; whoever looks it up must cast it back to the type stored.
void RepoState::store_branch_memo_erased(git::RefsSnapshot refs, std::string base,
                                         std::shared_ptr<const void> value) {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is released
  // first, and only then the old entry that was swapped into memo.
  BranchMemo memo{std::move(refs), std::move(base), std::move(value)};
  std::lock_guard lock(branch_memo_mu_);
  // The replaced entry is released after the lock by `memo` going out of scope.
  if (branch_memo_)
    std::swap(*branch_memo_, memo);
  else
    branch_memo_.emplace(std::move(memo));
}

std::shared_ptr<const void> RepoState::stat_memo_lookup(
    const std::string& worktree, std::optional<std::uint64_t> index_generation,
    const std::string& head, std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(stat_memo_mu_);
  auto it = stat_memo_.find(worktree);
  if (it == stat_memo_.end()) return nullptr;
  const StatMemo& m = it->second;
  if (m.head != head) return nullptr;
  // An entry with a generation ignores its age: one stored at 7 is returned for 7 and refused for
  // 8 or for a request with no generation. An entry without one falls through to the age test,
  // even if the request names a generation.
  if (m.index_generation) {
    return m.index_generation == index_generation ? m.value : nullptr;
  }
  // A `now` earlier than taken_at counts as age zero, which can happen when another thread stores
  // an entry after the caller read the clock. With a ttl of 2 s, an age of 1.9 s hits and exactly
  // 2 s misses.
  auto age = now > m.taken_at ? now - m.taken_at : std::chrono::steady_clock::duration::zero();
  return age < m.ttl ? m.value : nullptr;
}

void RepoState::memo_put_erased(const std::string& worktree, StatMemo memo) {
  std::lock_guard lock(stat_memo_mu_);
  stat_memo_.insert_or_assign(worktree, std::move(memo));
}

// Drops the worktree's entry and returns nothing, so stat_memo_lookup misses until memo_put_erased
// stores a new one. An unknown worktree changes nothing.
void RepoState::memo_get(const std::string& worktree) {
  std::lock_guard lock(stat_memo_mu_);
  stat_memo_.erase(worktree);
}

bool RepoState::publish_status(RepoAvailability availability_value) {
  return availability.publish(std::move(availability_value));
}

std::shared_ptr<fswatch::FileWatcher> RepoState::fs_watcher() const {
  std::lock_guard lock(fs_watcher_mu_);
  return fs_watcher_;
}

// Installs w and returns the watcher it replaces, or null if there was none, so the old one can be
// released by the caller outside the lock. Passing null uninstalls the current watcher.
std::shared_ptr<fswatch::FileWatcher> RepoState::set_fs_watcher(
    std::shared_ptr<fswatch::FileWatcher> w) {
  std::lock_guard lock(fs_watcher_mu_);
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

}  // namespace qm::app
