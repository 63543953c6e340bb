#pragma once
// Commit statistics: the lines a commit inserts and deletes against its first
// parent, as git's --shortstat counts them. Commits never change, so results
// are kept in one process-wide cache of at most 200000 commits; a commit seen
// before costs nothing, the others one git process per chunk of at most 400
// commits, the chunks of one call running on up to four cores at once (the
// calling thread and helpers under the bulk limiter); a range's commits one
// process per part of the range, the parts likewise at once.
//
// Thread-safe. The cache's mutex is held only to look up, clear or insert,
// never while git runs; two jobs may compute the same commits at once and
// store the same values.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "git/history.h"

namespace qm::git {

// `commits` with adds and dels filled. Never throws for git's sake: a chunk
// git fails on leaves its commits at 0 and uncached; a commit that changes no
// file is (0, 0) and cached.
std::vector<CommitInfo> commit_stat(const std::filesystem::path& dir,
                                    std::vector<CommitInfo> commits);

// `commits`, the whole listing of the range a..b as range_commits gives it,
// with adds and dels filled as commit_stat fills them (and cached alike). When
// most are not known yet, they are counted by "log --shortstat" over parts of
// the range at once instead of naming each commit.
std::vector<CommitInfo> range_commit_stat(const std::filesystem::path& dir, std::string_view a,
                                          std::vector<CommitInfo> commits);

// The count before `word` in a --shortstat summary line: the first
// ", "-separated part containing `word` ("insertion" also matches
// "insertions"), its first token as a signed number; 0 when absent or unreadable.
std::int64_t parse_shortstat(std::string_view line, std::string_view word);

}  // namespace qm::git
