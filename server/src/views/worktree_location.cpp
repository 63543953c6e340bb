/*
 * Finds a working view's worktree by handing git::repo_location the checkout, the repository's
 * local source root, the key and a mapper to local paths.
 */
#include "views/worktree_location.h"

#include "repos/paths.h"

namespace qm::views {

git::RepoLocation worktree_location(const Config& config, const state::RepoState& repo,
                                    std::string_view key) {
  auto to_local = [&config](const std::filesystem::path& p) {
    return repos::to_local_path(config, p);
  };
  return git::repo_location(to_local, repo.path, repos::local_path(config, repo.source_id, ""),
                            key, config.remote_cache_root);
}

}  // namespace qm::views
