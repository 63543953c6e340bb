#include "views/view_file.h"

#include <algorithm>
#include <string>

#include "base/api_error.h"
#include "config/diff_limits.h"
#include "git/files.h"
#include "views/blob_at.h"

namespace qm::views {

std::string read_view_file(const state::RepoState& repo, const ResolvedView& view,
                           std::string_view path, std::uint64_t limit) {
  limit = std::min(limit, kMaxContentBytes);
  if (view.kind == ViewKind::Disk) {
    if (auto text = git::read_disk_text(repo.path, path, limit)) return std::move(*text);
    throw ApiError::not_found(git::read_disk_file(repo.path, path, limit));
  }
  if (view.kind == ViewKind::Working || !view.head) {
    throw ApiError::bad_request("uncommitted views do not support this operation");
  }
  // Read at the fixed content limit whatever this caller's: the cached value
  // must not depend on who read it first. The caller's limit applies to it.
  auto value = blob_at(repo, *view.head, path, kMaxContentBytes);
  if (!value->text || value->text->size() > limit) {
    throw ApiError::unsupported("binary, unreadable, or oversized file: " + std::string(path));
  }
  return *value->text;
}

}  // namespace qm::views
