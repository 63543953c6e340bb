/*
 * Loads commit diffs, range diffs and file listings through one cache each, running git only
 * inside the computation handed to that cache. The computations go through git_step, so a git
 * failure surfaces as the reply's error, and each result is stored with a size estimate. Commit
 * diffs have two ways in: by a head taken as given, or by the id a client spelled, which is
 * checked against the commit git read. load_commit_view picks between them by the shape of the
 * key.
 */
#include "views/cached_diffs.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/api_error.h"
#include "base/ascii.h"
#include "base/object_id.h"
#include "cache/size_estimates.h"
#include "git/command.h"
#include "git/history.h"
#include "views/blob_at.h"
#include "views/git_step.h"
#include "views/resolve.h"

namespace qm::views {
namespace {

template <class V>
bool timed_out(const V& value) {
  // An empty `truncated` compares unequal, so complete diffs and diffs cut for another reason are
  // still stored; only a timeout, which a later run may not hit, keeps a value out.
  return value.diff.truncated == diff::Truncation::Timeout;
}

// One computation per key through `cache`, or, for a value that names no
// fixed content, a computation of this caller's own.
template <class V, class Compute, class Size>
std::shared_ptr<const V> load(cache::Cache<V>& cache, const std::string& key, bool pinned,
                              Compute compute, Size size) {
  // Unpinned values neither read nor fill the cache, since the same spelling may name another
  // commit later.
  if (!pinned) return std::make_shared<const V>(git_step(compute));
  return cache.get_or_compute(key, [&] {
    auto value = std::make_shared<const V>(git_step(compute));
    return cache::Computed<V>{value, size(*value), !timed_out(*value)};
  });
}

}  // namespace

std::shared_ptr<const git::CommitDiff> commit_diff_at(const state::RepoState& repo,
                                                      std::string_view head,
                                                      const DiffLimits& limits, bool pinned) {
  const std::filesystem::path& dir = repo.path;
  // The key is the head alone, without the limits: a stored diff is served as it was cut for the
  // caller that computed it, so callers should pass the same limits.
  return load(
      repo.commit_cache, std::string(head), pinned,
      [&] { return git::commit_diff(dir, head, limits); },
      [](const git::CommitDiff& v) { return cache::commit_diff_size_estimate(v); });
}

std::shared_ptr<const git::CommitDiff> commit_diff_spelled(const state::RepoState& repo,
                                                           std::string_view sha,
                                                           const DiffLimits& limits) {
  const std::filesystem::path& dir = repo.path;
  const std::string key(sha);
  return repo.commit_cache.get_or_compute(key, [&] {
    auto value = std::make_shared<const git::CommitDiff>(
        git_step([&] { return git::commit_diff(dir, sha, limits); }));
    const std::size_t size = cache::commit_diff_size_estimate(*value);
    // With sha "ABC1234" and commit abc1234f..., the value is stored under both spellings. If a
    // branch named abc1234 leads to 77de..., it is served but stored under neither.
    const bool storable =
        !timed_out(*value) && base::ascii_starts_with_ignoring_case(value->commit.sha, sha);
    // Kept under the full id too, for the requests that name the commit so.
    if (storable && value->commit.sha != key) repo.commit_cache.insert(value->commit.sha, value, size);
    return cache::Computed<git::CommitDiff>{value, size, storable};
  });
}

CommitView load_commit_view(const state::RepoState& repo, const ViewRef& ref,
                            const DiffLimits& limits) {
  if (!base::is_object_id_or_abbreviation(ref.key)) {
    // A branch or tag name can move, so it is resolved first and the diff is then loaded under the
    // resolved id.
    CommitView out{resolve_commit_ref(repo, ref), nullptr};
    out.diff = commit_diff_at(repo, *out.view.head, limits);
    return out;
  }
  std::shared_ptr<const git::CommitDiff> diff;
  try {
    diff = commit_diff_spelled(repo, ref.key, limits);
  } catch (const ApiError& e) {
    // A key git cannot read fails as resolution words it.
    if (e.kind() == ApiError::Kind::Git) resolve_commit_ref(repo, ref);
    // Reached when the key does resolve, or the error is not git's: the diff's own error is passed
    // on.
    throw;
  }
  CommitView out;
  out.view.kind = ViewKind::Commit;
  // The view's key becomes the full id, whatever abbreviation the client sent.
  out.view.key = diff->commit.sha;
  out.view.branch = ref.branch;
  out.view.head = diff->commit.sha;
  out.diff = std::move(diff);
  return out;
}

std::shared_ptr<const git::RangeDiff> range_diff_of(const state::RepoState& repo,
                                                    std::string_view base, std::string_view head,
                                                    const DiffLimits& limits, bool pinned) {
  const std::filesystem::path& dir = repo.path;
  return load(
      repo.diff_cache, cache::pair_key(head, base), pinned,
      [&] { return git::file_diff(dir, base, head, limits); },
      [](const git::RangeDiff& v) { return cache::range_diff_size_estimate(v); });
}

void charge_range_extra(const state::RepoState& repo, std::string_view base, std::string_view head,
                        const std::shared_ptr<const git::RangeDiff>& value, std::size_t extra) {
  // The size is worked out afresh from the value, so `extra` is the total, not an increment: with
  // an estimate of 1000, 200 bytes charged earlier and 300 more now, pass 500 to record 1500.
  repo.diff_cache.insert(cache::pair_key(head, base), value,
                         cache::range_diff_size_estimate(*value) + extra);
}

std::shared_ptr<const git::TreeListing> tree_at(const state::RepoState& repo, std::string_view head,
                                                std::size_t listing_max) {
  const std::filesystem::path& dir = repo.path;
  return repo.tree_cache.get_or_compute(std::string(head), [&] {
    auto value = std::make_shared<const git::TreeListing>(
        git_step([&] { return git::list_tree_paths(dir, head, listing_max); }));
    // A listing cut at listing_max is stored as well; its `truncated` flag tells later callers.
    return cache::Computed<git::TreeListing>{value, cache::tree_size_estimate(*value), true};
  });
}

git::TreeListing first_paths(const git::TreeListing& listing, std::size_t limit) {
  git::TreeListing out;
  // For 5 paths, limit 3 keeps 3 and sets `truncated`; limit 5 or more keeps all and passes on the
  // listing's own flag.
  const std::size_t kept = std::min(limit, listing.paths.size());
  out.paths.assign(listing.paths.begin(), listing.paths.begin() + static_cast<long>(kept));
  out.truncated = listing.truncated || kept < listing.paths.size();
  return out;
}

bool names_fixed_commit(const std::filesystem::path& dir, std::string_view rev) {
  // A full id is accepted without asking git, so true does not prove that the commit exists.
  if (base::is_full_object_id(rev)) return true;
  return base::ascii_starts_with_ignoring_case(
      git_step([&] { return git::resolve_commit(dir, rev); }), rev);
}

}  // namespace qm::views
