/*
 * Finds which folders a diff adds. The ancestors of added and renamed files are the candidates;
 * tree_diff checks them against the base tree with git, from the top level down, and keeps those
 * git does not name. The set of existing folders grows from level to level and decides which
 * deeper folders are worth asking about. added_folders_among filters the same candidates by a
 * given list instead.
 */
#include "git/added_folders.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/whitespace.h"
#include "git/command.h"
#include "git/history.h"

namespace qm::git {
namespace {

using git::GitError;

std::size_t depth(const std::string& folder) {
  return static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/'));
}

// Needs a folder with a slash: for "a", rfind finds nothing and the whole name comes back as its
// own parent. The level test in tree_diff keeps such folders away.
std::string parent_of(const std::string& folder) { return folder.substr(0, folder.rfind('/')); }

// Runs one "ls-tree" for `folders` and adds the folders it names to `existing`.
// The folders follow "--", so they are passed without the option check (a new
// folder may well be named "-x"); the fixed arguments and the base are checked.
void ask_git(const git::RepoLocation& location, const std::string& base,
             const std::vector<std::string>& folders, std::unordered_set<std::string>& existing) {
  git::require_revision(base);
  std::vector<std::string> args = {"ls-tree", "-d", "--name-only", "-z", base, "--"};
  if (auto refusal = git::check_args(args)) {
    throw GitError(GitError::Kind::Refused, std::move(*refusal));
  }
  args.insert(args.end(), folders.begin(), folders.end());
  const os::ChildOutput out = git::run_git(git::git_command(location, args));
  if (!out.success()) {
    std::string err(base::trim_unicode_whitespace(git::decode_lossy(out.stderr_bytes)));
    if (err.empty()) {
      err = "git";
      for (const auto& a : args) err += " " + a;
      err += " failed";
    }
    throw GitError(GitError::Kind::Failed, git::redact_url_credentials(err));
  }
  // With "-z" each name ends in a NUL and is not quoted, so it can be compared with the candidate
  // paths as it stands.
  const std::string text = git::decode_lossy(out.stdout_bytes);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) existing.emplace(text, pos, end - pos);
    pos = end + 1;
  }
}

}  // namespace

std::vector<std::string> candidate_folders(const diff::DiffSet& diff) {
  std::vector<std::string> out;
  for (const diff::DiffFile& file : diff.files) {
    if (file.status != diff::FileStatus::Added && file.status != diff::FileStatus::Renamed)
      continue;
    // Each slash ends one ancestor: "a/b/c.txt" gives "a" and "a/b", while a file at the root
    // gives none.
    for (std::size_t slash = file.path.find('/'); slash != std::string::npos;
         slash = file.path.find('/', slash + 1)) {
      out.push_back(file.path.substr(0, slash));
    }
  }
  // std::string orders by unsigned bytes, as the folder order requires.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void tree_diff(const git::RepoLocation& location, const std::optional<std::string>& base,
               diff::DiffSet& diff) {
  std::vector<std::string> candidates = candidate_folders(diff);
  if (candidates.empty() || !base || *base == git::EMPTY_TREE_ID) {
    diff.added_folders = std::move(candidates);
    return;
  }
  std::map<std::size_t, std::vector<std::string>> by_depth;  // each group stays sorted
  for (const std::string& folder : candidates) by_depth[depth(folder)].push_back(folder);

  std::unordered_set<std::string> existing;
  // The map runs from the smallest depth up, so the parents' answers are in `existing` before
  // their children are considered.
  for (const auto& [level, group] : by_depth) {
    std::vector<std::string> selected;
    for (const std::string& folder : group) {
      // If the base lacks "a", then "a/b" cannot exist there either: it is not asked about, stays
      // out of `existing` and so counts as added below.
      if (level == 0 || existing.contains(parent_of(folder))) selected.push_back(folder);
    }
    // 450 selected folders make three commands, for 0 to 199, 200 to 399 and 400 to 449.
    for (std::size_t from = 0; from < selected.size(); from += kFoldersPerCommand) {
      const std::size_t to = std::min(selected.size(), from + kFoldersPerCommand);
      ask_git(location, *base,
              std::vector<std::string>(selected.begin() + static_cast<std::ptrdiff_t>(from),
                                       selected.begin() + static_cast<std::ptrdiff_t>(to)),
              existing);
    }
  }
  std::vector<std::string> added;
  // The groups hold copies, so the candidates are still whole here and can be moved out; their
  // sorted order carries over to the result.
  for (std::string& folder : candidates) {
    if (!existing.contains(folder)) added.push_back(std::move(folder));
  }
  diff.added_folders = std::move(added);
}

std::vector<std::string> added_folders_among(const diff::DiffSet& diff,
                                             const std::vector<std::string>& added_trees) {
  // The views point into `added_trees`, which outlives this set. Walking the candidates keeps
  // their sorted order and leaves out a listed folder that no added or renamed file lies under.
  const std::unordered_set<std::string_view> added(added_trees.begin(), added_trees.end());
  std::vector<std::string> out;
  for (std::string& folder : candidate_folders(diff)) {
    if (added.contains(folder)) out.push_back(std::move(folder));
  }
  return out;
}

}  // namespace qm::git
