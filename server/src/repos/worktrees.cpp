/*
 * Takes git's worktree records and fills in three fields of each in place, so order and count stay
 * as git gave them. Each path is first mapped to a local one, and that result drives both the
 * relative path and the slug lookup.
 */
#include "repos/worktrees.h"

#include "base/path_components.h"
#include "base/utf8.h"
#include "repos/checkout.h"
#include "repos/paths.h"

namespace qm::repos {

std::vector<git::WorktreeEntry> describe_worktrees(const Config& config,
                                                   const std::filesystem::path& checkout,
                                                   const SlugByCheckout& slugs) {
  std::vector<git::WorktreeEntry> entries = git::list_worktrees(checkout);
  for (git::WorktreeEntry& e : entries) {
    const auto local = to_local_path(config, std::filesystem::path(e.path));
    e.rel_path.reset();
    if (local) {
      if (auto below = base::strip_path_prefix(*local, config.code_root)) {
        e.rel_path = base::lossy_utf8(below->native());
      }
    }
    // Must be converted to text the same way as the map's keys, since the lookup is an exact
    // string match.
    const std::string key = local ? base::lossy_utf8(local->native()) : e.path;
    const auto slug = slugs.find(key);
    if (slug != slugs.end()) {
      e.watched_as = slug->second;
    } else {
      e.watched_as.reset();
    }
    e.readable = e.is_main || linked_worktree_readable(config, e.path);
  }
  return entries;
}

}  // namespace qm::repos
