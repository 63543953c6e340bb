#pragma once
// Which commit last changed one file of a checkout: the rules a request's path
// and revision must meet, and the one git run that answers.
//
// The checks run before any git: a path that could name something else than a
// file below the checkout ("", "/a", "a/../b", "a/") and a revision that is not
// an object id or an abbreviation of one (base::is_object_id_or_abbreviation:
// no branch name, "HEAD~2" or option) never reach git.
#include <optional>
#include <string>
#include <string_view>

#include "git/location.h"

namespace qm::repos {

// Not empty, no leading "/", no NUL, and no "/"-separated part that is empty,
// "." or "..": so no trailing "/" and no "//" either. "a.b/c.d" passes.
bool is_repo_file_path(std::string_view path);

// The short id (git's %h) of the last commit that changed `path`, seen from
// `rev` when given (else from HEAD); nothing when git finds none or refuses the
// revision, and when the option check refuses the path. The git run takes a
// permit of the bulk limiter, whatever the calling thread's flag (restored
// afterwards), so fan-outs of this read never crowd out other requests. Throws git::GitError when
// git gave no answer at all (could not start, time limit, abandoned request): a failure, which must
// not read as "never committed". Run on a blocking job.
std::optional<std::string> last_commit(const git::RepoLocation& location,
                                       const std::optional<std::string>& rev,
                                       const std::string& path);

}  // namespace qm::repos
