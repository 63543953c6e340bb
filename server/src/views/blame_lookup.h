#pragma once
// Blame for the rows of one file: which commit last changed each added line
// (at the new revision) and each deleted line (at the old one), through the
// repository's blame cache. Blocking.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/repo_state.h"
#include "diff/diff_types.h"
#include "git/blame.h"

namespace qm::views {

// The blame map of `path` at `rev`, computed once for concurrent callers. A
// blame that failed (git error, time limit) is served as an empty map and not
// stored, so a passing failure does not hide the file's blame for good.
std::shared_ptr<const git::BlameMap> get_or_compute_blame(const state::RepoState& repo,
                                                          std::string_view rev,
                                                          std::string_view path);

// Fills `b` of the add rows from the new revision's map and of the del rows
// from the old revision's; each side's map is fetched only when a revision is
// given and the rows hold a row of that side. Other rows, and rows whose line
// the map lacks, are left unchanged.
void blame_lookup(const state::RepoState& repo, std::string_view path, std::vector<diff::Row>& rows,
                  const std::optional<std::string>& old_rev,
                  const std::optional<std::string>& new_rev);

}  // namespace qm::views
