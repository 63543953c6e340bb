/*
 * Picks one of three sources for a view's file list: the index database for the disk view, the
 * cached tree of a head commit, or a walk of a worktree. The kind is tested before any resolution,
 * so the disk view runs no resolve_view; after it, the presence of a head separates committed
 * views from the rest. Each source is given index_max_files as its cap.
 */
#include "views/view_file_list.h"

#include <exception>
#include <utility>

#include "base/api_error.h"
#include "base/whitespace.h"
#include "git/operations.h"
#include "index/file_list.h"
#include "index/scan.h"
#include "sqlite/sqlite_error.h"
#include "store/index_db.h"
#include "store/index_reads.h"
#include "views/cached_diffs.h"
#include "views/resolve.h"
#include "views/worktree_location.h"

namespace qm::views {
namespace {

ViewFiles indexed_files(const state::AppState& state, const state::RepoState& repo) {
  index::FileListing listing;
  try {
    listing = store::read_index(state.index_db, [&](sqlite::Connection& conn) {
      return index::list_files(conn, repo.id, state.config->index_max_files);
    });
  } catch (const std::exception& e) {
    throw sqlite::to_api_error(e);
  }
  ViewFiles out{repo.path, std::nullopt, {}};
  out.paths.reserve(listing.files.size());
  for (index::IndexedFile& file : listing.files) out.paths.push_back(std::move(file.path));
  return out;
}

}  // namespace

ViewFiles view_file_list(const state::AppState& state, const state::RepoState& repo,
                         std::optional<std::string> kind, std::optional<std::string> key,
                         std::optional<std::string> branch) {
  const std::string_view trimmed = kind ? base::trim_unicode_whitespace(*kind) : "";
  // The match is exact once blanks are trimmed: " disk " reads the index, while "Disk" goes on to
  // resolve_view as a kind of its own.
  if (trimmed.empty() || trimmed == "disk") return indexed_files(state, repo);

  const Config& config = *state.config;
  const ViewRef ref =
      view_ref_from_query(std::string(trimmed), std::move(key), std::move(branch));
  const ResolvedView view = resolve_view(repo, ref, *state.db.pool);
  if (view.head) {
    auto listing = tree_at(repo, *view.head, config.index_max_files);
    return {repo.path, view.head, listing->paths};
  }
  // Takes the canonical key that resolution left in the view, since the caller's own key was moved
  // into the ViewRef.
  const git::RepoLocation location = worktree_location(config, repo, view.key);
  // Must precede the walk, so that no listing is taken from files a running rebase or merge is
  // rewriting.
  git::refuse_during_operation(location);
  index::scan::WalkedFiles walked = index::scan::walk_files(location.work_tree,
                                                            config.index_max_files);
  ViewFiles out{location.work_tree, std::nullopt, {}};
  out.paths.reserve(walked.files.size());
  for (index::ScannedFile& file : walked.files) out.paths.push_back(std::move(file.path));
  return out;
}

}  // namespace qm::views
