#pragma once
// RepoState: the runtime record of one watched repository. The identity fields
// are fixed at creation; every field that changes afterwards sits behind its
// own lock (or is a channel, an atomic or a wake-up), so a handler reading the
// default branch never waits for the poller writing the refs. No code holds two
// of these locks at once, and none is held across I/O: readers get copies (of
// the refs, a shared pointer to an immutable snapshot).
//
// Created by the watch registry from a `repo` row and shared by handlers and
// the repository's background tasks; freed when the last holder lets go.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "state/availability.h"
#include "state/refs_memo.h"
#include "state/stat_memo.h"
#include "cache/blob_value.h"
#include "cache/cache.h"
#include "git/blame.h"
#include "git/refs.h"
#include "runtime/permit_lock.h"
#include "runtime/wake_up.h"

// The caches below hold these records only through pointers, so declaring them
// is enough here; code that makes or reads a cached value includes its header.
namespace qm::git {
struct CommitDiff;
struct RangeDiff;
struct TreeListing;
struct WorkingSnapshot;
}  // namespace qm::git
namespace qm::fswatch {
class PendingChanges;
class FileWatcher;
}  // namespace qm::fswatch

namespace qm::state {

// A repository's branch list. The code that computes it (above this layer)
// defines it; the memo keeps it only through a pointer, so RepoState needs no more.
struct BranchList;

class RepoState {
 public:
  struct Init {
    std::string slug;
    std::string name;
    std::string rel_path;
    std::filesystem::path path;  // the checkout, repos::local_path of source and rel_path
    std::int64_t id = 0;
    std::int64_t source_id = 1;
    std::optional<std::string> default_branch_override;
    std::uint64_t cache_bytes = 0;  // Config::diff_cache_bytes, split over the six caches
    // Shared with a caller that made it; a fresh one when null.
    std::shared_ptr<fswatch::PendingChanges> pending;
  };

  // Availability starts as Starting (published over an initial Ready, so every
  // observer sees Starting first); the default branch is the override or empty.
  explicit RepoState(Init init);
  RepoState(const RepoState&) = delete;
  RepoState& operator=(const RepoState&) = delete;

  const std::string slug;
  const std::string name;
  const std::string rel_path;
  const std::filesystem::path path;
  // Wakes the repository's indexer.
  const std::shared_ptr<runtime::WakeUp> index_kick = std::make_shared<runtime::WakeUp>();
  // Never null: what file events left for the indexer and the poller.
  const std::shared_ptr<fswatch::PendingChanges> pending;
  AvailabilityChannel availability;
  const std::int64_t id;
  const std::int64_t source_id;

  std::string default_branch() const;
  void set_default_branch(std::string branch);
  std::optional<std::string> default_branch_override() const;
  void set_default_branch_override(std::optional<std::string> branch);
  // The refs last sampled, never null. Shared, not copied: a repository may
  // have hundreds of thousands of refs, and readers only look.
  std::shared_ptr<const git::RefsSnapshot> refs_snapshot() const;
  void set_refs(std::shared_ptr<const git::RefsSnapshot> refs);

  // The branch list, recomputed only when the refs or the base branch changed.
  RefsMemo<BranchList> branch_memo;
  // Each worktree's working-tree statistics.
  StatMemo stat_memo;

  // Publishes a new availability; true when it differed (the caller then
  // announces "repos_changed").
  bool publish_status(RepoAvailability availability);

  // One working-tree statistics computation at a time for this repository.
  runtime::PermitLock stat_lock;

  // Computed results by key, each kind under its share of Init::cache_bytes.
  // Mutable: filling a cache changes no state a reader of the repository sees.
  mutable cache::Cache<git::RangeDiff> diff_cache;     // a branch against its base
  mutable cache::Cache<git::WorkingSnapshot> snapshot_cache;  // a checkout's last snapshot
  mutable cache::Cache<git::CommitDiff> commit_cache;  // one commit against its parent
  mutable cache::Cache<cache::BlobValue> blob_cache;   // a file's text at a revision
  mutable cache::Cache<git::TreeListing> tree_cache;   // the files of a revision
  mutable cache::Cache<git::BlameMap> blame_cache;     // a file's lines to their commits

  // The index generation as last seen.
  std::atomic<std::uint64_t> generation{0};
  // True while the indexer keeps up with the checkout (set after a complete
  // full pass, cleared when the indexer stops): only then may a cached
  // working-tree statistic of the main checkout follow the generation alone.
  std::atomic<bool> index_live{false};

  std::shared_ptr<fswatch::FileWatcher> fs_watcher() const;
  // Replaces the watcher; gives the earlier one back for the caller to close.
  std::shared_ptr<fswatch::FileWatcher> set_fs_watcher(std::shared_ptr<fswatch::FileWatcher> w);

  // Cuts the supervisor's wait short before it retries an unavailable repository.
  runtime::WakeUp retry;

  std::optional<std::string> last_error() const;
  void set_last_error(std::optional<std::string> text);

 private:
  RepoState(Init init, cache::CacheBudgets budgets);

  mutable std::mutex default_branch_mu_;
  std::string default_branch_;
  mutable std::mutex override_mu_;
  std::optional<std::string> default_branch_override_;
  mutable std::mutex refs_mu_;
  std::shared_ptr<const git::RefsSnapshot> refs_ = std::make_shared<const git::RefsSnapshot>();
  mutable std::mutex fs_watcher_mu_;
  std::shared_ptr<fswatch::FileWatcher> fs_watcher_;
  mutable std::mutex last_error_mu_;
  std::optional<std::string> last_error_;
};

}  // namespace qm::state
