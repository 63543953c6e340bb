/*
 * Keeps the changed paths and the full-rescan flag for the indexer and cuts them into batches.
 * Writers add under the record's lock and then wake the indexer; next_batch takes everything at
 * once and works on its own copy without the lock. It trims the paths, drops those below another
 * changed path and lists the folders above the rest.
 */
#include "fswatch/pending_changes.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace qm::fswatch {

// Opens the private members to the free functions here. It takes no lock itself: the caller must
// hold mu() while it uses the references from paths() or full_rescan().
struct PendingAccess {
  static std::mutex& mu(PendingChanges& p) { return p.mu_; }
  static std::unordered_set<std::string>& paths(PendingChanges& p) { return p.paths_; }
  static bool& full_rescan(PendingChanges& p) { return p.full_rescan_; }
};

void request_full_rescan(PendingChanges& pending) {
  {
    std::lock_guard lock(PendingAccess::mu(pending));
    PendingAccess::full_rescan(pending) = true;
  }
  pending.index_wake.notify();
}

bool full_rescan_requested(PendingChanges& pending) {
  std::lock_guard lock(PendingAccess::mu(pending));
  return PendingAccess::full_rescan(pending);
}

bool has_pending(PendingChanges& pending) {
  std::lock_guard lock(PendingAccess::mu(pending));
  return PendingAccess::full_rescan(pending) || !PendingAccess::paths(pending).empty();
}

TakenChanges take_pending(PendingChanges& pending) {
  TakenChanges taken;
  std::lock_guard lock(PendingAccess::mu(pending));
  // Set and flag are taken under the same lock, so a path recorded meanwhile lands wholly in this
  // batch or stays for the next.
  taken.paths.swap(PendingAccess::paths(pending));
  taken.full_rescan = std::exchange(PendingAccess::full_rescan(pending), false);
  return taken;
}

void record_paths(PendingChanges& pending, std::vector<std::string> paths) {
  if (paths.empty()) return;
  {
    std::lock_guard lock(PendingAccess::mu(pending));
    bool& full = PendingAccess::full_rescan(pending);
    auto& set = PendingAccess::paths(pending);
    if (!full) {
      for (std::string& p : paths) {
        set.insert(std::move(p));
        // Tested after the insert, so a path already in the set never tips it over: 20000 distinct
        // paths stay, the 20001st gives them up for a full rescan.
        if (set.size() > kMaxPendingPaths) {
          // A set this large is no cheaper to index than the whole tree.
          std::unordered_set<std::string>().swap(set);
          full = true;
          break;
        }
      }
    }
  }
  pending.index_wake.notify();
}

namespace {

std::string_view trim_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

std::optional<IndexBatch> next_batch(PendingChanges& pending, bool want_full) {
  TakenChanges taken = take_pending(pending);
  if (taken.full_rescan) return FullPass{};
  if (taken.paths.empty()) return std::nullopt;
  // Tested after the empty check, so want_full alone, with nothing pending, starts no pass.
  if (want_full) return FullPass{};

  std::unordered_set<std::string> trimmed;
  trimmed.reserve(taken.paths.size());
  for (const std::string& p : taken.paths) {
    std::string_view t = trim_slashes(p);
    if (!t.empty()) trimmed.emplace(t);
  }
  // A changed folder covers everything below it.
  auto covered = [&](std::string_view p) {
    // Looks up the proper ancestors only: for "a/b/c.txt" first "a", then "a/b", never the path
    // itself, which is in the set and would otherwise cover itself.
    for (std::size_t slash = p.find('/'); slash != std::string_view::npos;
         slash = p.find('/', slash + 1)) {
      if (trimmed.contains(std::string(p.substr(0, slash)))) return true;
    }
    return false;
  };
  FocusedPass pass;
  for (const std::string& p : trimmed) {
    if (!covered(p)) pass.scopes.push_back(p);
  }
  if (pass.scopes.empty()) return std::nullopt;
  if (pass.scopes.size() > kMaxFocusedScopes) return FullPass{};
  std::sort(pass.scopes.begin(), pass.scopes.end());
  for (const std::string& p : pass.scopes) {
    for (std::size_t slash = p.find('/'); slash != std::string::npos;
         slash = p.find('/', slash + 1)) {
      pass.folders.push_back(p.substr(0, slash));
    }
  }
  // Scopes share ancestors, and std::unique removes only neighbours, hence the sort first:
  // "a/b/c.txt" and "a/d.txt" give "a", "a/b", "a", which ends as "a", "a/b".
  std::sort(pass.folders.begin(), pass.folders.end());
  pass.folders.erase(std::unique(pass.folders.begin(), pass.folders.end()), pass.folders.end());
  return pass;
}

}  // namespace qm::fswatch
