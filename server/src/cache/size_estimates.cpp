#include "cache/size_estimates.h"

#include <variant>

namespace qm::cache {

std::size_t file_size_estimate(const diff::DiffFile& file) {
  std::size_t size = 64 + file.path.size();
  for (const diff::Row& row : file.rows) {
    size += 40;
    if (const auto* plain = std::get_if<std::string>(&row.t)) {
      size += plain->size();
    } else {
      for (const diff::Segment& piece : std::get<std::vector<diff::Segment>>(row.t)) {
        size += piece.text.size() + 8;
      }
    }
  }
  return size;
}

std::size_t files_size_estimate(std::span<const diff::DiffFile> files) {
  std::size_t size = 0;
  for (const diff::DiffFile& file : files) size += file_size_estimate(file);
  return size;
}

std::size_t folders_size_estimate(std::span<const std::string> folders) {
  std::size_t size = 0;
  for (const std::string& folder : folders) size += 24 + folder.size();
  return size;
}

std::size_t range_diff_size_estimate(const git::RangeDiff& value) {
  return 128 + files_size_estimate(value.diff.files) +
         folders_size_estimate(value.diff.added_folders) + 256 * value.commits.size();
}

std::size_t commit_diff_size_estimate(const git::CommitDiff& value) {
  return 640 + files_size_estimate(value.diff.files) +
         folders_size_estimate(value.diff.added_folders);
}

std::size_t snapshot_size_estimate(const diff::DiffSet& diff, std::string_view snapshot_at) {
  return 128 + files_size_estimate(diff.files) + folders_size_estimate(diff.added_folders) +
         snapshot_at.size();
}

std::size_t tree_size_estimate(const git::TreeListing& value) {
  std::size_t size = 64;
  for (const std::string& path : value.paths) size += 24 + path.size();
  return size;
}

std::size_t blob_size_estimate(const BlobValue& value) {
  return 64 + (value.text ? value.text->size() : 0);
}

std::size_t blame_size_estimate(const git::BlameMap& value) { return 64 + 48 * value.size(); }

}  // namespace qm::cache
