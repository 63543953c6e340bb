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

// Cleans the checkout at `copy` (whose ".git" is a real folder):
//   - ".git/config" rewritten to the kept keys;
//   - ".git/config.worktree" and ".git/hooks" deleted;
//   - refused when ".git/objects/info/alternates" or ".git/commondir" names a
//     folder outside the copy, or a symbolic link inside ".git" leads outside it.
// A refusal gives `refusal`; a local file-system error gives
// "could not clean the copied repository: {error}". Both offline.
Outcome<std::monostate> clean_copy(const std::filesystem::path& copy, const std::string& refusal);

}  // namespace qm::remote
