#pragma once
// Finding the git repositories under the local code folder, for the choice of
// a folder to watch.
//
// The walk is bounded: at most four folder levels below the root, never into a
// repository (nested repositories, submodules and worktrees placed inside one
// are not reported), never through a symbolic link, into a hidden folder or
// into one of the skipped names. git runs only for repositories that have
// linked worktrees, up to four of them at once (each under the ordinary git
// limiter, each carrying the calling thread's CancelFlag). Nothing here fails:
// what cannot be read is left out.
//
// Stateless; call from a blocking job. Paths are "/"-separated and relative to
// the root; the texts handed out have ill-formed UTF-8 replaced by U+FFFD, so a
// folder whose name is not UTF-8 is shown but cannot be named back.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/config.h"
#include "os/folder_listing.h"

namespace qm::repos {

// How many folder levels below the root the walk looks for repositories.
inline constexpr int kBrowseDepth = 4;

// The folder names the walk never enters or reports (exact, case-sensitive):
// build output, dependency folders and the system folders of a home folder.
// Names beginning with "." are skipped as well, by candidate_subfolders.
bool is_skipped_folder_name(std::string_view name);

// The subfolders of `listing` that the walk may enter or report, as raw names in
// listing order: not beginning with ".", not a skipped name, and a folder
// itself (a symbolic link to one is not). Reads the listing to its end.
std::vector<std::string> candidate_subfolders(os::FolderListing& listing);

// Appends the paths relative to `root` of the repositories in `folder` (at
// `depth`, 1 for the root's own children) and below it. A candidate whose
// ".git" is a folder or a regular file (has_git_dir) is a repository and is
// not looked into; any other is walked while its depth is below kBrowseDepth.
// Siblings are visited in the byte order of their names. Gives the error of
// listing `folder` itself; errors below it only leave folders out.
std::error_code find_repositories(const std::filesystem::path& root,
                                  const std::filesystem::path& folder, int depth,
                                  std::vector<std::string>& out);

// One folder of the browse list.
struct BrowseFound {
  std::string rel_path;
  // For a linked worktree, the rel_path of its repository; absent for a repository.
  std::optional<std::string> worktree_of;
  // For a linked worktree, its branch (absent when detached); always absent for a repository.
  std::optional<std::string> branch;

  bool operator==(const BrowseFound&) const = default;
};

// The repositories under config.code_root (the root itself is never one of
// them), sorted by their Unicode lower-cased paths compared as bytes (equal ones
// keep the walk's order), each followed by its linked worktrees that lie inside
// the code root, in git's order; prunable worktrees are left out. An unreadable
// code root gives an empty list.
std::vector<BrowseFound> browse_code_root(const Config& config);

}  // namespace qm::repos
