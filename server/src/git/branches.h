#pragma once
// Small readers about a repository's branches: whether a local branch exists,
// which branch is the default when the user chose none, how far a branch lags
// behind its upstream, and which of the two a comparison should start from.
// Each reads the refs files and the answers already known first and runs git
// only for what they cannot tell.
//
// None of them fails: a git failure gives the fallback value stated. Branch
// names from requests reach git only inside longer arguments ("refs/heads/x",
// "x@{upstream}"), never where git would read an option. Stateless; run on
// blocking jobs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/refs.h"

namespace qm::git {

// True when refs/heads/`name` exists.
bool branch_exists(const std::filesystem::path& dir, std::string_view name);

// The first of: the local branch origin/HEAD points to, "main", "master", the
// checked-out branch, the first local branch in name order; "main" when the
// repository has no branch at all. Never empty.
std::string default_branch_guess(const std::filesystem::path& dir);

// default_branch_guess answered from `refs`, a snapshot read from the files of
// a repository whose common git directory is `common_dir` (which also holds
// origin/HEAD, a symbolic ref that no snapshot lists), so no git runs: the
// poller guesses again after every ref move, and the "changed" event waits for
// the guess. Nothing when the files cannot tell it as git would: HEAD names a
// ref outside refs/heads, origin/HEAD cannot be read, or the guess falls to
// the first branch by name (git may print such a name in a longer form).
std::optional<std::string> default_branch_from_refs(const RefsSnapshot& refs,
                                                    const std::filesystem::path& common_dir);

struct Upstream {
  std::string name;      // short name, e.g. "origin/main"
  std::uint64_t behind;  // commits the branch lacks; never 0

  bool operator==(const Upstream&) const = default;
};

// The upstream a local branch's configuration names ("origin/main"); nothing
// without one. Remembered while the repository's configuration file is
// unchanged, so asking again runs no git.
std::optional<std::string> upstream_name(const std::filesystem::path& dir, std::string_view branch);

// The commit a branch or remote-tracking branch points to now: from the refs
// files when they say, else from git; nothing when git cannot resolve it.
std::optional<std::string> commit_of_ref(const std::filesystem::path& dir, std::string_view name);

// The upstream of a local branch that is behind it; nothing for a branch that
// does not exist, has no upstream or is not behind.
std::optional<Upstream> upstream_of(const std::filesystem::path& dir, std::string_view branch);

// The upstream when the branch is contained in it (only lags behind),
// otherwise the branch itself.
std::string base_or_upstream(const std::filesystem::path& dir, std::string_view branch);

}  // namespace qm::git
