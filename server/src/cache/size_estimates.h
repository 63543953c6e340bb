#pragma once
// The size estimates by which the view caches count their values against the
// budget. They are fixed formulas over the content (path and text lengths, row
// and entry counts), not measurements of the heap, so the statistics' "bytes"
// mean the same on every build; the stored forms are kept compact enough that
// the heap they hold stays within the estimate.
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

// 64 + path length + per row 40 + its text length (segmented text: each
// piece's length + 8). The old path of a renamed file is not counted.
std::size_t file_size_estimate(const diff::DiffFile& file);
std::size_t files_size_estimate(std::span<const diff::DiffFile> files);
// Each added folder: 24 + its length.
std::size_t folders_size_estimate(std::span<const std::string> folders);

// 128 + files + folders + 256 per commit listed.
std::size_t range_diff_size_estimate(const git::RangeDiff& value);
// 640 + files + folders.
std::size_t commit_diff_size_estimate(const git::CommitDiff& value);
// 128 + files + folders + the length of the snapshot time text.
std::size_t snapshot_size_estimate(const diff::DiffSet& diff, std::string_view snapshot_at);
// 64 + per path 24 + its length.
std::size_t tree_size_estimate(const git::TreeListing& value);
// 64 + the content's length; 64 without content.
std::size_t blob_size_estimate(const BlobValue& value);
// 64 + 48 per line.
std::size_t blame_size_estimate(const git::BlameMap& value);

}  // namespace qm::cache
