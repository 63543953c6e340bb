#pragma once
// read_view_file: the text of one file as a resolved view shows it: at the
// view's head commit (through the repository's blob cache) or, for disk views,
// from the checkout. Used by previews and by review anchoring. Blocking.
#include <cstdint>
#include <string>
#include <string_view>

#include "state/repo_state.h"
#include "views/view_ref.h"

namespace qm::views {

// Throws ApiError: working views are refused (BadRequest "uncommitted views do
// not support this operation"); a disk file that is not readable text is
// NotFound with the reason ("This file is no longer on disk.", ...); a committed
// file that is binary or over `limit` bytes (never above kMaxContentBytes) is
// Unsupported "binary, unreadable, or oversized file: {path}"; a git failure
// (path missing at head) is Git.
std::string read_view_file(const state::RepoState& repo, const ResolvedView& view,
                           std::string_view path, std::uint64_t limit);

}  // namespace qm::views
