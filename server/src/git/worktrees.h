#pragma once
// The worktrees of a repository as git lists them ("worktree list
// --porcelain -z", git 2.36 or later), main worktree first. Each line ends
// with a NUL, so a folder name or lock reason holding a line feed stays one
// value. Never fails: a git failure gives an empty list. Stateless; runs on
// blocking jobs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::git {

struct WorktreeEntry {
  std::string path;  // the worktree's folder as git prints it
  std::string head;  // checked-out commit; empty when git printed none
  // The checked-out branch without "refs/heads/"; absent when detached or bare.
  std::optional<std::string> branch;
  bool is_main = false;  // the first entry
  bool prunable = false;
  bool locked = false;
  // Not read from git; the caller fills these in.
  std::optional<std::string> rel_path;
  std::optional<std::string> watched_as;
  bool readable = true;

  bool operator==(const WorktreeEntry&) const = default;
};

// Parses porcelain output with NUL-ended lines. Lines shorter than 5 bytes
// (the empty ones between entries among them) are skipped; unknown
// attributes are ignored.
std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view text);

std::vector<WorktreeEntry> list_worktrees(const std::filesystem::path& dir);

}  // namespace qm::git
