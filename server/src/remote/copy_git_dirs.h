#pragma once
// Every git directory that git could be led to inside a fresh mirror, and what
// in the mirror leads git out of it. A mirror holds more than the repository's
// own ".git": submodules (a ".git" file naming ".git/modules/<name>"), nested
// repositories, linked worktrees' admin folders, and whatever a hostile host
// put there. git run by the server in the checkout, or in a folder of it, or
// by git itself inside a submodule, reads the configuration of each of them.
//
// Only reads the file system, without following links while it walks; runs
// on the sync's blocking job over a folder nobody else uses yet.
#include <filesystem>
#include <vector>

namespace qm::remote {

struct CopyGitDirs {
  // Real paths, each once: every folder named ".git", every folder a ".git"
  // file names inside the copy, and, for each of these, its common directory,
  // its submodules' folders (".../modules/**" holding a HEAD) and its linked
  // worktrees' admin folders whose "gitdir" lies inside the copy.
  std::vector<std::filesystem::path> git_dirs;
  // What would lead git to a folder outside the copy and serves nothing in
  // it: ".git" files that do not name a git directory inside the copy, ".git"
  // links (git never makes one), and admin folders of linked worktrees that
  // live outside the copy (on the host, where the mirror cannot follow).
  std::vector<std::filesystem::path> strays;
  // A git directory whose "commondir" or "objects/info/alternates" names a
  // folder outside the copy, or that holds a link leading outside it: git
  // would read another repository's objects, refs or configuration.
  bool borrows_from_outside = false;
};

// The walk of `root` (a real path: links resolved). A folder that cannot be
// listed fails the walk: git may still enter a folder it cannot list (mode
// 0300) by a path it knows, such as a submodule's, and read a configuration
// the walk never saw. Both copy paths make every folder of the copy
// readable and enterable by its owner. Throws
// std::filesystem::filesystem_error when the walk fails.
CopyGitDirs find_copy_git_dirs(const std::filesystem::path& root);

}  // namespace qm::remote
