#pragma once
// view_file_list: the files of a view for tree-wide features (definition and
// reference search), with where their content is read from. Blocking.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "state/repo_state.h"

namespace qm::views {

struct ViewFiles {
  // Where contents are read: with git at `head` in the checkout `root`, or, when
  // `head` is absent, from the files under `root` on disk.
  std::filesystem::path root;
  std::optional<std::string> head;
  std::vector<std::string> paths;  // relative to root
};

// No kind, a blank one or "disk" (blanks trimmed): the index's files of the
// checkout. A committed view: the files at its head (through the tree cache).
// A working view: its worktree walked. At most Config::index_max_files paths.
// Throws ApiError: resolution's errors; NotFound for an unknown worktree; Busy
// during a git operation or on a busy index database; Git; Internal.
ViewFiles view_file_list(const state::AppState& state, const state::RepoState& repo,
                         std::optional<std::string> kind, std::optional<std::string> key,
                         std::optional<std::string> branch);

}  // namespace qm::views
