#pragma once
// Where git runs for one checkout, and the two directories of a checkout that
// the readers open directly instead of asking git.
//
// A checkout is a repository's own folder (".git" is a directory) or a linked
// worktree (".git" is a file "gitdir: <path>" naming its private git directory
// inside the main repository). The path in that file was written by git as the
// user's machine sees it, so the location rules map it to the server's view
// with the repositories module's path mapping, which is handed in (that module
// sits above this one).
//
// Pure file-system reads, no state; callable from any thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace qm::git {

// Where git runs. Made afresh for each job, never stored.
struct RepoLocation {
  std::filesystem::path work_tree;
  // When present, git gets "--git-dir" with it and "--work-tree" with work_tree;
  // otherwise git finds its directory from the work tree.
  std::optional<std::filesystem::path> git_dir;

  bool operator==(const RepoLocation&) const = default;
};

// The checkout's own git directory (HEAD, MERGE_HEAD, index.lock ... live here)
// and the directory shared by all worktrees (refs/heads, refs/remotes, packed-refs).
struct GitDirs {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;

  bool operator==(const GitDirs&) const = default;
};

// A path as git wrote it or a user gave it -> the path as the server sees it, or
// nothing. This is repos::to_local_path bound to the server's Config.
using ToLocalPath =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;

// The git directory given to a checkout in the remote cache whose ".git" file
// names a folder outside its own source folder: git refuses it, where the plain
// location would let git follow the file to another local repository.
inline constexpr std::string_view REFUSED_GIT_DIR = "/dev/null";

// The location of a checkout folder. Never fails: whatever cannot be read gives
// the plain location (no git_dir).
//
// A checkout inside `remote_cache_root` (Config::remote_cache_root; empty for
// none) is a copy of another machine's folder, so its ".git" file may name any
// path here: the folder it names (absolute, or relative to the checkout as git
// reads it) must lie inside the checkout's own "source-{id}" folder, links
// resolved, or the location gets REFUSED_GIT_DIR.
RepoLocation location_for_checkout(const ToLocalPath& to_local_path,
                                   const std::filesystem::path& checkout,
                                   const std::filesystem::path& remote_cache_root);

// The location of a watched repository's own checkout (`worktree` empty) or of
// one of its worktrees. `worktree` comes from a request: it is a path relative
// to `source_root` (the root of the repository's source, repos::local_path of
// the source id and ""), and must stay inside it. Throws ApiError::not_found
// "no worktree '{worktree}' in this repo" when it leaves the source root, does
// not name an existing folder, or names a folder that is not a working tree of
// this repository (no git directory, or one whose common directory is not the
// repository's own).
// The git directory rule of location_for_checkout applies, with the same cache root.
RepoLocation repo_location(const ToLocalPath& to_local_path, const std::filesystem::path& checkout,
                           const std::filesystem::path& source_root, std::string_view worktree,
                           const std::filesystem::path& remote_cache_root);

// The git directories of a checkout as the server sees them, or nothing when it
// has no ".git" (or ".git" is a file without "gitdir:").
std::optional<GitDirs> find_git_dir(const std::filesystem::path& work_tree);

// The GitDirs of a known git directory: its "commondir" file names the common
// directory (joined to git_dir when relative, not normalised); without that
// file git_dir is its own common directory.
GitDirs resolve_commondir(const std::filesystem::path& git_dir);

}  // namespace qm::git
