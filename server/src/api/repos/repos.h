#pragma once
// The repository endpoints that read: the repository list, one repository's
// info, its worktrees, and the code-folder browse; plus the blocking jobs behind
// them and the ones other families share (loading a row by slug, the ".git"
// test of a checkout).
//
//   GET /api/repos                 every watched repository (from memory, no
//                                  git), the sources, the shown code root, the
//                                  version and the index limits
//   GET /api/repos/browse          the repositories under the code root and
//                                  their worktrees inside it
//   GET /api/r/{slug}              names, default and current branch, HEAD and
//                                  the git operation in progress
//   GET /api/r/{slug}/worktrees    git's worktrees, mapped, matched and checked
//
// None of them writes or announces anything. Handlers do their database, git
// and file work in exactly one blocking job each; `*_job` functions are those
// jobs and must run on the blocking pool.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "config/config.h"
#include "git/operations.h"
#include "git/worktrees.h"
#include "http/http_types.h"
#include "http/router.h"
#include "repos/browse.h"
#include "repos/worktrees.h"
#include "store/main_db.h"
#include "store/rows.h"

namespace qm::api::repos {

// The row with `slug`, active or not; ApiError::NotFound "repo disappeared"
// when there is none.
store::Repo load_repo_job(const store::MainDb& db, const std::string& slug);

// True while the checkout still holds a git repository (qm::repos::has_git_dir:
// ".git" is a folder or a regular file, links followed). The one rule of the
// lookup, of adding and of the browse walk.
bool has_git_dir_job(const std::filesystem::path& checkout);

// The git operation in progress in the checkout, or none; never fails.
std::optional<git::GitOperation> repo_info_job(const Config& config,
                                               const std::filesystem::path& checkout);

// The worktree list of the checkout (qm::repos::describe_worktrees); empty
// when git cannot list it.
std::vector<git::WorktreeEntry> worktrees_job(const std::filesystem::path& checkout,
                                              const Config& config,
                                              const qm::repos::SlugByCheckout& slugs);

// The browse list of config.code_root (qm::repos::browse_code_root), without
// "name" and "watched", which the handler adds.
std::vector<qm::repos::BrowseFound> browse_job(const Config& config);

boost::asio::awaitable<http::HttpResponse> list_repos(std::shared_ptr<state::AppState> state);
boost::asio::awaitable<http::HttpResponse> repo_info(std::shared_ptr<state::AppState> state,
                                               std::string slug);
boost::asio::awaitable<http::HttpResponse> worktrees(std::shared_ptr<state::AppState> state,
                                               std::string slug);
boost::asio::awaitable<http::HttpResponse> browse(std::shared_ptr<state::AppState> state);

// Mounts the four GET routes above, and those of the writes (repos_registry.h,
// repos_default_branch.h) and of a file's last commit (repos_last_commit.h).
void repo_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api::repos
