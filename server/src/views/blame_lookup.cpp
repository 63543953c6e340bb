/*
 * Puts blame on diff rows in two steps: whole-file maps come from the repository's blame cache,
 * keyed by revision and path, then each row looks up its own line. Added rows use their new line
 * number in the new revision's map, deleted rows their old number in the old revision's. The rows
 * are changed in place.
 */
#include "views/blame_lookup.h"

#include <algorithm>

#include "cache/size_estimates.h"

namespace qm::views {

std::shared_ptr<const git::BlameMap> get_or_compute_blame(const state::RepoState& repo,
                                                          std::string_view rev,
                                                          std::string_view path) {
  auto compute = [&repo, rev, path] {
    std::optional<git::BlameMap> map = git::try_blame_porcelain(repo.path, rev, path);
    const bool storable = map.has_value();
    // A failed blame becomes an empty map here, so callers get a pointer they can read.
    auto value = std::make_shared<const git::BlameMap>(std::move(map).value_or(git::BlameMap{}));
    return cache::Computed<git::BlameMap>{value, cache::blame_size_estimate(*value), storable};
  };
  return repo.blame_cache.get_or_compute(cache::pair_key(rev, path), compute);
}

void blame_lookup(const state::RepoState& repo, std::string_view path, std::vector<diff::Row>& rows,
                  const std::optional<std::string>& old_rev,
                  const std::optional<std::string>& new_rev) {
  auto has = [&rows](diff::LineKind kind) {
    return std::any_of(rows.begin(), rows.end(),
                       [kind](const diff::Row& r) { return r.k == kind; });
  };
  std::shared_ptr<const git::BlameMap> old_map;
  std::shared_ptr<const git::BlameMap> new_map;
  // A file with only added rows leaves old_map null and costs no blame of the old side.
  if (old_rev && has(diff::LineKind::Del)) old_map = get_or_compute_blame(repo, *old_rev, path);
  if (new_rev && has(diff::LineKind::Add)) new_map = get_or_compute_blame(repo, *new_rev, path);
  auto fill = [](diff::Row& row, const git::BlameMap* map, std::optional<std::uint32_t> line) {
    if (!map) return;
    // Once the side has a map, an earlier value is cleared first, so a line missing from it ends
    // without blame.
    row.b.reset();
    if (!line) return;
    if (auto it = map->find(*line); it != map->end()) row.b = it->second;
  };
  for (diff::Row& row : rows) {
    if (row.k == diff::LineKind::Add) fill(row, new_map.get(), row.n);
    if (row.k == diff::LineKind::Del) fill(row, old_map.get(), row.o);
  }
}

}  // namespace qm::views
