#pragma once
// The content of commit-pinned views through the repository's caches: a
// commit's diff, the diff of two commits and the file list of a commit, each
// computed by one git run per key for every concurrent caller and kept within
// the cache's budget. A value cut by git's time limit is served but not kept.
// Shared by the view loaders and the diff, rows and preview endpoints, so a
// page and a search over the same view pay for one run. Blocking.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "state/repo_state.h"
#include "config/diff_limits.h"
#include "git/diff_run.h"
#include "git/files.h"
#include "git/blobs.h"
#include "views/view_ref.h"

namespace qm::views {

// Revisions are used as spelled, as cache keys and as git arguments. `pinned`
// false (an abbreviation git reads as something else): computed for this
// caller alone and not kept. Throw ApiError::Git with git's text.
std::shared_ptr<const git::CommitDiff> commit_diff_at(const state::RepoState& repo,
                                                      std::string_view head,
                                                      const DiffLimits& limits,
                                                      bool pinned = true);
// A commit under the id a client spelled (7 to 64 hexadecimal digits, any
// case), with no rev-parse of its own: the loaded value is kept only when the
// commit git read begins with that spelling (a branch named like an id gives
// another commit), and served either way.
std::shared_ptr<const git::CommitDiff> commit_diff_spelled(const state::RepoState& repo,
                                                           std::string_view sha,
                                                           const DiffLimits& limits);
// A commit view resolved together with its diff. A key of 7 to 64 hexadecimal
// digits goes to git as spelled: the commit's id comes back with the diff, so
// no rev-parse runs before it, and concurrent requests share that one run. Any
// other key is resolved first. Throws ApiError as resolve_view does (a key git
// cannot read gives rev-parse's text) or ApiError::Git when the diff fails.
struct CommitView {
  ResolvedView view;
  std::shared_ptr<const git::CommitDiff> diff;
};
CommitView load_commit_view(const state::RepoState& repo, const ViewRef& ref,
                            const DiffLimits& limits);

std::shared_ptr<const git::RangeDiff> range_diff_of(const state::RepoState& repo,
                                                    std::string_view base, std::string_view head,
                                                    const DiffLimits& limits, bool pinned = true);

// Counts `extra` bytes that a reader keeps beside the range value of
// base..head (a form derived from it, living as long as it does) against the
// diff cache's budget: the value is stored again under its key with its size
// and the extra together. A value the cache does not keep (cut by the time
// limit) must not be passed.
void charge_range_extra(const state::RepoState& repo, std::string_view base, std::string_view head,
                        const std::shared_ptr<const git::RangeDiff>& value, std::size_t extra);

// The files at `head` as the tree cache keeps them: always listed up to
// `listing_max` (Config::index_max_files), whatever the caller wants, so no
// caller's smaller limit decides what later callers see.
std::shared_ptr<const git::TreeListing> tree_at(const state::RepoState& repo, std::string_view head,
                                                std::size_t listing_max);

// The first `limit` paths of a listing; truncated when it was, or when paths
// were dropped.
git::TreeListing first_paths(const git::TreeListing& listing, std::size_t limit);

// Whether `rev` names one fixed commit: a full id, or an abbreviation of the
// commit git reads it as (git prefers a branch named "cafe1234"). One rev-parse
// for an abbreviation. Throws ApiError::Git when git cannot read it.
bool names_fixed_commit(const std::filesystem::path& dir, std::string_view rev);

}  // namespace qm::views
