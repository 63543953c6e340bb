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

std::vector<std::string> paths_of(const diff::DiffSet& diff) {
  std::vector<std::string> paths;
  paths.reserve(diff.files.size());
  for (const diff::DiffFile& file : diff.files) paths.push_back(file.path);
  return paths;
}

}  // namespace

ViewDiffPaths load_view_diff(const state::RepoState& repo, const Config& config, const ViewRef& ref,
                             const DiffLimits& limits, std::size_t tree_limit, sqlite::Pool& main_pool) {
  ViewDiffPaths out{resolve_view(repo, ref, main_pool), {}};
  const ResolvedView& view = out.view;
  switch (view.kind) {
    case ViewKind::Branch:
    case ViewKind::BranchPair:
    case ViewKind::CommitPair:
    case ViewKind::Range:
      out.paths = paths_of(range_diff_of(repo, *view.base, *view.head, limits)->diff);
      break;
    case ViewKind::Commit:
      out.paths = paths_of(commit_diff_at(repo, *view.head, limits)->diff);
      break;
    case ViewKind::Tree:
      out.paths = first_paths(*tree_at(repo, *view.head, config.index_max_files), tree_limit).paths;
      break;
    case ViewKind::Disk:
      break;
    case ViewKind::Working: {
      const git::RepoLocation location = worktree_location(config, repo, view.key);
      git::refuse_during_operation(location);
      try {
        out.paths = paths_of(git::run_diff(location, limits));
      } catch (const git::GitError& e) {
        throw ApiError::git(e.what());
      }
      break;
    }
  }
  return out;
}

}  // namespace qm::views
