#pragma once
// Ahead/behind counts of many commits against one base from a single walk of
// their history, for the branch list: the same numbers as one
// "rev-list --left-right --count <base>...<tip>" per tip, at the cost of one
// git process instead of one per branch.
//
// Git lists the commits reachable from the base and every tip with their
// parents, children before parents ("--topo-order"); each commit is marked
// with the set of starting points that reach it. Once every commit still
// waiting to be listed is reached from all of them, nothing older can count
// for any tip, so git is stopped there (with a commit-graph git lists lazily,
// and the walk costs only the history the counts need). The children-first
// order makes every listed commit's set complete when it is listed, so the
// counts are exact, merges included.
//
// Synchronous, on a blocking job; the one git run takes a permit of the
// thread's limiter, the usual time limit and the request's cancel flag.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::git {

struct AheadBehind {
  std::uint32_t ahead = 0;   // reachable from the tip and not from the base
  std::uint32_t behind = 0;  // reachable from the base and not from the tip
  bool operator==(const AheadBehind&) const = default;
};

// The counts of each of `tips` (full object ids of commits) against `base`
// (the full id of a commit), in the order of `tips`. Nothing when the walk
// could not be made or would hold too much (git failed, an unexpected line,
// a history too large to mark): the caller then counts per tip. Throws
// GitError when the request was abandoned.
std::optional<std::vector<AheadBehind>> ahead_behind_in_one_walk(
    const std::filesystem::path& checkout, const std::string& base,
    const std::vector<std::string>& tips);

}  // namespace qm::git
