#pragma once
// The worktrees of a watched repository as the worktree list shows them: git's
// records plus where each lies in the code folder, which watched repository it
// is, and whether the server can reach its git data.
//
// Stateless; call from a blocking job. Never fails: a listing git cannot
// produce is empty, and what cannot be read is null or "not readable".
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "git/worktrees.h"

namespace qm::repos {

// Checkout path as text (ill-formed UTF-8 replaced) -> slug, over every watched
// repository of every source.
using SlugByCheckout = std::unordered_map<std::string, std::string>;

// git's worktree records of `checkout`, in git's order (its own checkout
// first), with:
//   rel_path    the local path (to_local_path) below config.code_root, or absent;
//   watched_as  the slug whose checkout text equals the local path's text (the
//               printed path when it has no local one), compared exactly;
//   readable    true for the first record; linked_worktree_readable otherwise.
std::vector<git::WorktreeEntry> describe_worktrees(const Config& config,
                                                   const std::filesystem::path& checkout,
                                                   const SlugByCheckout& slugs);

}  // namespace qm::repos
