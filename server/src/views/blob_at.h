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

// True for 40 or 64 hexadecimal digits of either case: what git reads as an
// object id before any ref of the same name.
bool is_full_object_id(std::string_view text);

// True for 7 to 64 hexadecimal digits of either case: the form of an id a
// client copied from a reply, whole or abbreviated.
bool is_hex_object_id(std::string_view text);

// True when `id` begins with `prefix`, ASCII case ignored.
bool id_begins_with(std::string_view id, std::string_view prefix);

}  // namespace qm::views
