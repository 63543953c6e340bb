#pragma once
// Added folders: the folders a diff brings into being, i.e. those holding added
// or renamed files that the base tree does not have. Git is asked only about
// folders whose existence is in doubt: one command per depth level and 200
// folders, and never about a folder below one already known to be new.
//
// Synchronous, on the diff's blocking job; each git command takes a permit, the
// 120 s limit and the request's cancel flag through the git runner.
#include <optional>
#include <string>
#include <vector>

#include "diff/diff_types.h"
#include "git/location.h"

namespace qm::git {

// Most folders named in one "ls-tree" command.
inline constexpr std::size_t kFoldersPerCommand = 200;

// Every ancestor folder of the added and renamed files, sorted by their bytes,
// without duplicates ("a-b" before "a/b").
std::vector<std::string> candidate_folders(const diff::DiffSet& diff);

// Replaces diff.added_folders with the candidate folders the tree `base` does
// not have. Without a base, or with the empty tree, every candidate is new and
// git is not asked. Throws git::GitError when an "ls-tree" command fails
// (added_folders is then left as it was).
void tree_diff(const git::RepoLocation& location, const std::optional<std::string>& base,
               diff::DiffSet& diff);

// The same answer without asking git, for a diff whose own run listed the
// folders it adds ("-t --raw", git/diff_run.h): the candidates among them.
std::vector<std::string> added_folders_among(const diff::DiffSet& diff,
                                             const std::vector<std::string>& added_trees);

}  // namespace qm::git
