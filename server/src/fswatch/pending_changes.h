#pragma once
// PendingChanges: what file events left for a repository's indexer and git
// poller, one record per repository, held by its RepoState from creation on and
// shared with the file watcher's callback, the indexer and the poller; it lives
// as long as its last holder, so a watcher that is closed late still writes
// into a live record.
//
// The changed working-tree paths (relative to the checkout, "/"-separated, at
// most kMaxPendingPaths) and the full-rescan flag sit under one lock, held only
// for an insert loop or a swap; the wake-ups are given after it is released.
// Every function here may be called from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "runtime/wake_up.h"

namespace qm::fswatch {

// Past this many distinct paths between two batches the set is dropped and
// the whole tree walked instead.
inline constexpr std::size_t kMaxPendingPaths = 20000;
// A focused pass re-examines at most this many paths; more give a full pass.
inline constexpr std::size_t kMaxFocusedScopes = 4000;

class PendingChanges {
 public:
  PendingChanges() = default;
  PendingChanges(const PendingChanges&) = delete;
  PendingChanges& operator=(const PendingChanges&) = delete;

  // The indexer's wake-up: follows every change of the pending state.
  runtime::WakeUp index_wake;
  // The git poller's wake-up: a change in a git directory, lost events, an error.
  runtime::WakeUp git_wake;
  // True exactly while a file watcher watches the checkout; written when one is
  // put into or taken out of the repository's watcher slot, or when it stops
  // delivering. Read without a lock by the poller and the indexer to choose how
  // they wait.
  std::atomic<bool> events_active{false};
  // Set by the callback when something under a git directory's "refs" (or its
  // packed-refs) changed; the poller takes it (exchange to false) and then
  // reads every ref afresh instead of only the folders whose stamps moved,
  // which catches a ref edited in place.
  std::atomic<bool> refs_touched{false};
  // Grows with every such change; readers other than the poller (the branch
  // list) compare it with the value they saw last instead of taking a flag.
  std::atomic<std::uint64_t> refs_touches{0};

 private:
  friend struct PendingAccess;
  std::mutex mu_;
  std::unordered_set<std::string> paths_;
  bool full_rescan_ = false;
};

struct TakenChanges {
  std::unordered_set<std::string> paths;
  bool full_rescan = false;
};

// Sets full_rescan under the lock (the set is kept) and wakes the indexer.
void request_full_rescan(PendingChanges& pending);

// Whether a full rescan waits, read under the lock without taking it.
bool full_rescan_requested(PendingChanges& pending);

// Whether anything waits: full_rescan set or a path in the set; takes nothing.
bool has_pending(PendingChanges& pending);

// Takes the set and the flag, leaving an empty set and false behind.
TakenChanges take_pending(PendingChanges& pending);

// Records working-tree paths and wakes the indexer (when `paths` is not
// empty). Dropped while full_rescan is set; the path that makes the set exceed
// kMaxPendingPaths empties it, sets full_rescan and drops the rest.
void record_paths(PendingChanges& pending, std::vector<std::string> paths);

// The indexer's next piece of work.
struct FullPass {};
struct FocusedPass {
  // The changed paths (files or folders) none of which lies below another,
  // sorted by bytes.
  std::vector<std::string> scopes;
  // Every proper folder above a scope ("a" and "a/b" for "a/b/c.txt"), sorted.
  std::vector<std::string> folders;
};
using IndexBatch = std::variant<FullPass, FocusedPass>;

// Takes what is pending and says what the indexer should walk: nothing, the
// whole tree (full_rescan was set; or `want_full` with changes pending; or more
// than kMaxFocusedScopes scopes), or a focused pass.
std::optional<IndexBatch> next_batch(PendingChanges& pending, bool want_full);

}  // namespace qm::fswatch
