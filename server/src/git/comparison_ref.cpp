/*
 * Resolves a branch and its upstream to commit ids and lets one ancestry test choose between them;
 * any earlier miss returns the name unchanged.
 */
#include "git/comparison_ref.h"

#include "base/whitespace.h"
#include "git/branches.h"
#include "git/command.h"
#include "git/history.h"
#include "git/id_answers.h"

namespace qm::git {

std::string comparison_ref(const std::filesystem::path& dir, std::string_view name) {
  std::string fallback(name);
  // A leading dash could pass for a git option, so such a name goes no further.
  if (name.starts_with('-') || !branch_exists(dir, name)) return fallback;
  std::optional<std::string> upstream = upstream_name(dir, name);
  if (!upstream || *upstream == name) return fallback;
  // Asked between the two commits, so an unmoved pair is answered from memory.
  const std::optional<std::string> local = commit_of_ref(dir, "refs/heads/" + fallback);
  const std::optional<std::string> remote = commit_of_ref(dir, *upstream);
  if (!local || !remote) return fallback;
  try {
    if (is_ancestor_id(dir, *local, *remote)) return *upstream;
  } catch (const GitError&) {
  }
  // Reached when the branch holds commits its upstream lacks, or the ancestry check threw.
  return fallback;
}

}  // namespace qm::git
