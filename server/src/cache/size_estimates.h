#pragma once
// The size estimates by which the view caches count their values against the
// budget: the heap a stored value holds, counted from its own sizes and
// capacities (vectors and strings as allocated, each block as the allocator
// rounds it, short strings inside their objects), plus the cache's record of
// it. A budget therefore bounds the memory the caches really hold, which
// rounder per-row guesses did not: small rows cost more than their text.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cache/blob_value.h"
#include "diff/diff_types.h"
#include "git/blame.h"
#include "git/blobs.h"
#include "git/diff_run.h"

namespace qm::cache {

// The heap of one file (path, rows and their texts), without the object.
std::size_t file_size_estimate(const diff::DiffFile& file);
std::size_t files_size_estimate(std::span<const diff::DiffFile> files);

// Each whole value as stored, with the cache's record of it.
std::size_t range_diff_size_estimate(const git::RangeDiff& value);
std::size_t commit_diff_size_estimate(const git::CommitDiff& value);
std::size_t snapshot_size_estimate(const diff::DiffSet& diff, std::string_view snapshot_at);
std::size_t tree_size_estimate(const git::TreeListing& value);
std::size_t blob_size_estimate(const BlobValue& value);
std::size_t blame_size_estimate(const git::BlameMap& value);

}  // namespace qm::cache
