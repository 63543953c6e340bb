#pragma once
// The branch panel's rows: every local branch of a checkout with its tip, its
// upstream and how far it is ahead of and behind one comparison revision (the
// count base), ordered as the panel shows them.
//
// The counts come from git: from the listing itself ("%(ahead-behind:...)")
// when the installed git and the repository make that cheap and the count base
// holds no ")" (which would end the atom early); else, for many branches, from
// one walk of their history (ahead_behind_walk.h), and for a few (or when that
// walk cannot be made) from one "rev-list --left-right --count" per branch.
// Every way they equal what git prints for "<count base>...refs/heads/<name>".
//
// Stateless; runs on a blocking job. Every git run goes through the runner
// (limiter permit, time limit, the request's cancel flag). Per-branch counts
// run side by side: the calling thread's under its own limiter, those of up to
// three helper threads (no more than the processors) as bulk work.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/version.h"

namespace qm::git {

struct BranchInfo {
  std::string name;  // below refs/heads, e.g. "feature/login"
  std::string sha;
  std::string short_id;
  std::string subject;
  std::string author;
  std::string date;  // committer date, strict ISO 8601 as git prints it
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::optional<std::string> upstream;      // short form, e.g. "origin/feature/login"
  std::optional<std::string> upstream_sha;  // only while its remote-tracking ref exists
  bool is_base = false;
  bool is_current = false;

  bool operator==(const BranchInfo&) const = default;
};

// The local branches of `checkout` in the panel's order: the default branch,
// then the current one, then by lower-cased name (git's order among equals).
// The default branch's row is 0/0 and costs no count. Throws GitError with the
// runner's text when the listing cannot be run at all; a count that cannot be
// taken reads 0/0.
std::vector<BranchInfo> list_branches(const std::filesystem::path& checkout,
                                      std::string_view default_branch,
                                      std::string_view count_base,
                                      const std::optional<std::string>& current_branch);

// Whether the listing may ask git for the counts: git 2.41 or later, and a
// repository with a commit-graph (a file, or a chain) and no shallow history;
// without a commit-graph git walks the whole history once per branch.
bool counts_in_listing(GitVersion version, const std::filesystem::path& checkout);

// One count as git prints it: decimal digits, an optional "+" first, at most
// 4294967295; anything else reads 0.
std::uint32_t parse_count(std::string_view word);

}  // namespace qm::git
