#include "views/blob_at.h"

#include <cctype>
#include <string>

#include "base/api_error.h"
#include "cache/size_estimates.h"
#include "git/blobs.h"
#include "git/command.h"
#include "git/history.h"

namespace qm::views {

bool is_full_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_hex_object_id(std::string_view text) {
  if (text.size() < 7 || text.size() > 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool id_begins_with(std::string_view id, std::string_view prefix) {
  if (prefix.size() > id.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(id[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const cache::BlobValue> blob_at(const state::RepoState& repo, std::string_view rev,
                                                std::string_view path, std::uint64_t max_bytes) {
  const std::filesystem::path& dir = repo.path;
  auto compute = [&dir, rev, path, max_bytes] {
    try {
      // git prefers a ref to an abbreviated id ("cafe1234" may be a branch).
      bool pinned = true;
      if (!is_full_object_id(rev)) pinned = id_begins_with(git::resolve_commit(dir, rev), rev);
      auto value = std::make_shared<const cache::BlobValue>(
          cache::BlobValue{git::read_blob_in(dir, rev, path, max_bytes), pinned});
      return cache::Computed<cache::BlobValue>{value, cache::blob_size_estimate(*value), pinned};
    } catch (const git::GitError& e) {
      throw git::reply_error(e);
    }
  };
  return repo.blob_cache.get_or_compute(cache::pair_key(rev, path), compute);
}

}  // namespace qm::views
