#include "index/file_batch.h"

#include <utility>

#include "git/blob_batch.h"
#include "git/files.h"
#include "os/beneath.h"

namespace qm::index::tags {
namespace {

std::vector<std::optional<std::string>> read_disk(const ScanSource::Disk& disk,
                                                  std::span<const std::string> paths,
                                                  std::uint64_t limit, std::uint64_t budget) {
  std::vector<std::optional<std::string>> out;
  out.reserve(paths.size());
  // Opened once: every name is then resolved beneath it, links included.
  const os::Folder root(disk.root);
  std::uint64_t kept = 0;
  for (const std::string& path : paths) {
    if (kept >= budget && !out.empty()) break;
    if (!root || path.empty()) {
      out.emplace_back();
      continue;
    }
    git::DiskContent content = git::read_disk_content(root, path, limit);
    if (content.kind != git::DiskContent::Kind::Text) {
      out.emplace_back();
      continue;
    }
    kept += content.text.size();
    out.emplace_back(std::move(content.text));
  }
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> read_blobs_within(const ScanSource& source,
                                                          std::span<const std::string> paths,
                                                          std::uint64_t max_read_bytes,
                                                          std::uint64_t byte_budget) {
  if (const auto* rev = std::get_if<ScanSource::Revision>(&source.where)) {
    return git::read_blobs_at(rev->location, rev->commit, paths, max_read_bytes, byte_budget);
  }
  return read_disk(std::get<ScanSource::Disk>(source.where), paths, max_read_bytes, byte_budget);
}

std::vector<std::optional<std::string>> read_blobs_batch(const ScanSource& source,
                                                         std::span<const std::string> paths,
                                                         std::uint64_t max_read_bytes) {
  return read_blobs_within(source, paths, max_read_bytes, UINT64_MAX);
}

}  // namespace qm::index::tags
