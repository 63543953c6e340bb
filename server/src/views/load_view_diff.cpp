/*
 * Resolves a view, then gathers its paths according to its kind. Commit, range and tree views go
 * through the shared caches, while a working view runs git on its worktree each time. Whatever the
 * source, a cut result is reported through `cut`.
 */
#include "views/load_view_diff.h"

#include <utility>

#include "base/api_error.h"
#include "git/command.h"
#include "git/operations.h"
#include "views/cached_diffs.h"
#include "views/resolve.h"
#include "views/worktree_location.h"

namespace qm::views {
namespace {

void take_paths(const diff::DiffSet& diff, ViewDiffPaths& out) {
  out.paths.reserve(diff.files.size());
  for (const diff::DiffFile& file : diff.files) out.paths.push_back(file.path);
  out.cut = diff.truncated.has_value();
}

}  // namespace

ViewDiffPaths load_view_diff(const state::RepoState& repo, const Config& config, const ViewRef& ref,
                             const DiffLimits& limits, std::size_t tree_limit, sqlite::Pool& main_pool) {
  ViewDiffPaths out{resolve_view(repo, ref, main_pool), {}, false};
  const ResolvedView& view = out.view;
  switch (view.kind) {
    case ViewKind::Branch:
    case ViewKind::BranchPair:
    case ViewKind::CommitPair:
    case ViewKind::Range:
      // resolve_view sets both base and head for these four kinds, and as commit ids, so the
      // default `pinned` holds.
      take_paths(range_diff_of(repo, *view.base, *view.head, limits)->diff, out);
      break;
    case ViewKind::Commit:
      take_paths(commit_diff_at(repo, *view.head, limits)->diff, out);
      break;
    case ViewKind::Tree: {
      // The cached listing is shared and const, so tree_limit is applied to a copy.
      git::TreeListing listing =
          first_paths(*tree_at(repo, *view.head, config.index_max_files), tree_limit);
      out.paths = std::move(listing.paths);
      out.cut = listing.truncated;
      break;
    }
    // Nothing is listed for a disk view: paths stay empty and `cut` false.
    case ViewKind::Disk:
      break;
    case ViewKind::Working: {
      const git::RepoLocation location = worktree_location(config, repo, view.key);
      // Comes before the diff, so a worktree in the middle of an operation is refused without
      // running it.
      git::refuse_during_operation(location);
      try {
        take_paths(git::run_diff(location, limits), out);
      } catch (const git::GitError& e) {
        throw git::reply_error(e);
      }
      break;
    }
  }
  return out;
}

}  // namespace qm::views
