#pragma once
// Whether a folder still holds a git checkout, and whether the server can reach
// a linked worktree's git data. The one ".git" rule shared by the repository
// lookup, adding a repository and the code-folder walk, so all three agree on
// what counts as a repository.
//
// Plain file-system reads, no state; call them from blocking jobs on any thread.
// Every file-system error is a "no", never a failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qm::repos {

// True when `checkout`/.git, links followed, is a folder (a normal checkout) or
// a regular file (a linked worktree or submodule naming its git directory).
bool has_git_dir(const std::filesystem::path& checkout);

// The same test for the folder `name` inside the open folder `folder_fd`, so a
// walk that holds the folder open asks with one system call.
bool has_git_dir_at(int folder_fd, const char* name);

// Why the checkout of `rel_path` in source `source_id` no longer lies inside
// that source's folder (the code root, or the source's folder in the remote
// cache), links resolved as base::canonical_path_within does; nothing while it
// does. An add checks this once, but a watched folder may later be replaced by
// a link to a repository elsewhere, which must not be served as this one. The
// reasons: "path escapes the code root: {rel_path}" for the local source,
// "repository path leaves the SSH cache" for the others.
std::optional<std::string> checkout_outside_source(const Config& config, std::int64_t source_id,
                                                   const std::string& rel_path);

// Whether the server can reach the git data of a linked worktree at `path` (as
// git printed it): the path must map to a local one (to_local_path); its ".git"
// is read only as a regular file, without blocking and at most 8 KiB (a gitdir
// line is one path), so a FIFO or device planted there cannot hang the caller.
// A "gitdir: X" text is readable when X maps to a local folder; other text is
// not; a ".git" that cannot be read as UTF-8 text is readable only when it is a
// folder.
bool linked_worktree_readable(const Config& config, std::string_view path);

}  // namespace qm::repos
