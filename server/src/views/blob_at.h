#pragma once
// A file's text at a revision through the repository's blob cache: one git
// read per (revision as spelled, path) for all concurrent callers, always at
// the server's largest content size, so a caller's smaller limit is applied to
// the cached text and never decides what others get. Blocking.
#include <cstdint>
#include <memory>
#include <string_view>

#include "state/repo_state.h"
#include "cache/blob_value.h"

namespace qm::views {

// `max_bytes` is Config::max_file_bytes. A revision shorter than a full id is
// checked with one rev-parse: unless the commit it names begins with it
// (ignoring case) the value is not pinned and not stored. Throws ApiError::Git
// when git fails (unknown revision, path missing or a folder at it).
std::shared_ptr<const cache::BlobValue> blob_at(const state::RepoState& repo, std::string_view rev,
                                                std::string_view path, std::uint64_t max_bytes);

}  // namespace qm::views
