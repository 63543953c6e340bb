#pragma once
// Finding the git repositories under an SSH source's root: one remote `find`
// for folders named ".git" one to four levels below the root (never the root's
// own, never deeper), read back NUL-separated so that no folder name, however
// odd, can forge an entry.
#include <string>
#include <string_view>
#include <vector>

#include "remote/outcome.h"
#include "store/rows.h"

namespace qm::api::sources {

// cd '{root}' && find . -mindepth 2 -maxdepth 5 -type d -name .git -print0
std::string discovery_command(std::string_view root);

// The repositories' rel paths in `output` (find's NUL-separated entries):
// entries of the form "./{path}/.git" whose {path} is UTF-8 and passes
// remote::validate_rel_path unchanged, in ascending byte order without
// duplicates. A path that validation would trim or refuse, or that is not
// UTF-8, is dropped: listing a cleaned or replaced form would name another
// folder than the one found, and adding it would copy that other folder.
std::vector<std::string> parse_discovery(std::string_view output);

// Runs the discovery over ssh (60 s, the job's CancelFlag). ssh's own failure
// unchanged; a non-zero exit classified for "remote repository discovery".
remote::Outcome<std::vector<std::string>> discover_job(const store::Source& source);

}  // namespace qm::api::sources
