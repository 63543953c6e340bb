/*
 * Fetches the contents of many paths by one of three routes: disk reads beneath a root, git by
 * blob id, or git by commit and path. read_blobs_within makes that choice, and read_blobs_batch is
 * the same call with the largest possible budget. Passing a revision through with_blob_ids
 * beforehand moves it from the path route to the id route. Results pair with paths by position, so
 * a shorter result means the tail is still to be asked for.
 */
#include "index/file_batch.h"

#include <utility>

#include "git/blob_batch.h"
#include "git/command.h"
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
    // Checked before each read, so the last file may overshoot: with a budget of 100 and files of
    // 60, 70 and 10 bytes, kept goes 60, 130 and the third is left out. The empty test lets a
    // budget of 0 still yield one entry, so a caller that loops makes progress.
    if (kept >= budget && !out.empty()) break;
    // A root that did not open gives an absent entry for every path, not a short result.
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

ScanSource with_blob_ids(ScanSource source) {
  auto* rev = std::get_if<ScanSource::Revision>(&source.where);
  // A source that already has its ids comes back untouched, without another git run.
  if (rev == nullptr || rev->blob_ids) return source;
  try {
    rev->blob_ids = std::make_shared<const std::unordered_map<std::string, std::string>>(
        git::tree_blob_ids(rev->location, rev->commit));
  } catch (const git::GitError&) {
    // Reading by name still gives every file, only more slowly.
  }
  return source;
}

std::vector<std::optional<std::string>> read_blobs_within(const ScanSource& source,
                                                          std::span<const std::string> paths,
                                                          std::uint64_t max_read_bytes,
                                                          std::uint64_t byte_budget) {
  if (const auto* rev = std::get_if<ScanSource::Revision>(&source.where)) {
    if (rev->blob_ids) {
      // Stays parallel to paths, since the answer is matched by position.
      std::vector<std::string> ids;
      ids.reserve(paths.size());
      for (const std::string& path : paths) {
        const auto it = rev->blob_ids->find(path);
        // Not a file of the commit: asked of nobody, absent.
        ids.push_back(it == rev->blob_ids->end() ? std::string() : it->second);
      }
      return git::read_blobs_by_id(rev->location, ids, max_read_bytes, byte_budget);
    }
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
