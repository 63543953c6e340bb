#pragma once
// Working-tree statistics: how many files a checkout's uncommitted work
// touches, how many lines it adds and removes, and when it was last touched,
// without building a diff. Tracked files are counted by git ("--numstat");
// untracked files by the code index when it knows them, otherwise by reading
// them. The time is the newest modification time among the changed paths.
//
// Synchronous, on a blocking job; git commands take permits and time limits
// through the git runner. The index connection, when given, is used by this
// call only.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "git/location.h"

struct sqlite3;

namespace qm::git {

struct WorkingStat {
  std::optional<std::int64_t> touched_at;  // ms since the epoch; absent when none was read
  std::uint32_t adds = 0;                  // tracked additions plus counted untracked lines
  std::uint32_t dels = 0;
  std::uint32_t files_changed = 0;  // tracked changes plus the untracked files the diff lists
  bool partial = false;             // more untracked files than were counted
  bool operator==(const WorkingStat&) const = default;
};

// A connection to the index database and the repository's id there.
struct IndexHandle {
  sqlite3* db;
  std::int64_t repo_id;
};

// Most untracked files whose lines are counted.
inline constexpr std::size_t kMaxCountedUntracked = 400;

// The figures for the checkout at `location`. Throws git::GitError when the
// "--numstat" command fails; every other problem (an unreadable file, a failed
// index query, a time that cannot be read) only leaves that item out.
WorkingStat numstat(const git::RepoLocation& location, std::optional<IndexHandle> index);

}  // namespace qm::git
