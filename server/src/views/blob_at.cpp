/*
 * Reads a file's text at a revision through the blob cache and records with it whether the
 * revision is pinned to one commit. Only pinned values are stored.
 */
#include "views/blob_at.h"

#include <string>

#include "base/api_error.h"
#include "base/ascii.h"
#include "base/object_id.h"
#include "cache/size_estimates.h"
#include "git/blobs.h"
#include "git/command.h"
#include "git/history.h"

namespace qm::views {

std::shared_ptr<const cache::BlobValue> blob_at(const state::RepoState& repo, std::string_view rev,
                                                std::string_view path, std::uint64_t max_bytes) {
  const std::filesystem::path& dir = repo.path;
  auto compute = [&dir, rev, path, max_bytes] {
    try {
      // git prefers a ref to an abbreviated id ("cafe1234" may be a branch).
      bool pinned = true;
      // A full id needs no rev-parse. "cafe1234" stays pinned if git resolves it to cafe1234...,
      // but not if a branch of that name leads to 9b02...; "main" cannot begin a hexadecimal id,
      // so it is never pinned.
      if (!base::is_full_object_id(rev)) {
        pinned = base::ascii_starts_with_ignoring_case(git::resolve_commit(dir, rev), rev);
      }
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
