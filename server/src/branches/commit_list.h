#pragma once
// The commits shown when a branch is expanded: those it adds to its base
// ("ahead"), or its newest ones when it adds none ("recent": the default branch
// without a base of its own, or a merged branch), with their line counts; and
// one commit by id.
//
// Both jobs only read, run on the blocking pool and throw GitError (a git
// failure of the listing) or a storage error as they come.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/history.h"
#include "store/main_db.h"

namespace qm::branches {

inline constexpr std::uint32_t kDefaultCommitLimit = 20;
inline constexpr std::uint32_t kMaxCommitLimit = 500;

struct CommitList {
  std::vector<git::CommitInfo> commits;  // oldest first
  std::string merge_base;                // the comparison ref's name without common history
  std::string_view mode;                 // "ahead" or "recent"
  bool truncated = false;                // older commits were left out
};

// 20 when absent, then within 1..500.
std::uint32_t effective_limit(std::optional<std::uint64_t> limit);

// The base is the branch's stored comparison base, else `default_branch`, and
// is compared through its upstream when it only lags behind it.
CommitList list_commits_job(const store::MainDb& db, const std::filesystem::path& checkout,
                            std::int64_t repo_id, const std::string& default_branch,
                            const std::string& branch, std::uint32_t limit);

// The commit with its line counts, via_merge false.
git::CommitInfo get_commit_job(const std::filesystem::path& checkout, const std::string& sha);

}  // namespace qm::branches
