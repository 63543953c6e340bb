/*
 * Turns git's flat list of attribute lines into one entry per worktree, holding the entry being
 * filled in `current` until the next "worktree " line or the end of the text completes it.
 */
#include "git/worktrees.h"

#include "git/command.h"
#include "git/nul_fields.h"

namespace qm::git {

std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view text) {
  std::vector<WorktreeEntry> entries;
  std::optional<WorktreeEntry> current;
  NulFields reader(text);
  while (!reader.empty()) {
    const std::string_view line = reader.next();
    if (line.size() < 5) continue;

    if (line.starts_with("worktree ")) {
      if (current) entries.push_back(std::move(*current));
      current.emplace();
      current->path = std::string(line.substr(9));
      // Relies on the push above: `entries` is empty here just for the first worktree, since a
      // second one finds its predecessor already stored.
      current->is_main = entries.empty();
      continue;
    }
    if (!current) continue;
    if (line.starts_with("HEAD ")) {
      current->head = std::string(line.substr(5));
    } else if (line.starts_with("branch ")) {
      std::string_view branch = line.substr(7);
      while (branch.starts_with("refs/heads/")) branch.remove_prefix(11);
      current->branch = std::string(branch);
    } else if (line.starts_with("locked")) {  // alone or with a reason
      current->locked = true;
    } else if (line.starts_with("prunable")) {
      current->prunable = true;
    }
  }
  // No further "worktree " line follows the last entry, so it would be lost without this push.
  if (current) entries.push_back(std::move(*current));
  return entries;
}

std::vector<WorktreeEntry> list_worktrees(const std::filesystem::path& dir) {
  return parse_worktree_porcelain(
      git::run_stdout_in(dir, {"worktree", "list", "--porcelain", "-z"}));
}

}  // namespace qm::git
