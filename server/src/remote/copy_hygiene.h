#pragma once
// Makes a fresh mirror of a repository safe for local git before it is swapped
// in. rsync and tar bring an exact image of the host's ".git", and local git
// honours what it finds there: hooks, filter and diff drivers, fsmonitor,
// includes, alternates and a common directory elsewhere. A hostile or careless
// host could so run code here or point git at other local repositories. The
// copy keeps only what reading a repository needs.
//
// Runs on the sync's blocking job, on a folder nobody else reads yet. Files in
// the copy may be hard links shared with the installed copy (rsync's
// link-dest), so nothing is ever rewritten in place: a new file replaces the
// old name.
#include <filesystem>
#include <string>
#include <string_view>

#include "remote/outcome.h"

namespace qm::remote {

// The configuration keys a copy keeps (section and key names compared without
// case; "*" is any subsection): core.repositoryformatversion, core.bare,
// core.filemode, core.symlinks, core.ignorecase, extensions.objectformat,
// remote.*.url, remote.*.fetch, branch.*.remote, branch.*.merge.
bool config_key_kept(std::string_view key);

// Cleans the checkout at `copy` (whose ".git" is a real folder). Every git
// directory in it (find_copy_git_dirs: its own ".git", submodules, nested
// repositories, linked worktrees' admin folders) is treated alike:
//   - its "config", where it has one, rewritten to the kept keys;
//   - its "config.worktree" and "hooks" deleted;
//   - the copy refused when its "objects/info/alternates" or "commondir" names
//     a folder outside the copy, or a symbolic link inside it leads outside.
// ".git" files and links that lead outside the copy, and admin folders of
// worktrees outside it, are deleted: the mirror holds nothing they could serve.
// A refusal gives `refusal`; a local file-system error gives
// "could not clean the copied repository: {error}". Both offline.
Outcome<std::monostate> clean_copy(const std::filesystem::path& copy, const std::string& refusal);

}  // namespace qm::remote
