#pragma once
// Commits whose messages and author hold what the framing of git's output must
// survive: every byte 0x01-0x1F, a bare CR and invalid UTF-8 in subject and
// body, and a subject spelling whole extra records and fields in the separators
// U+001E, U+001F and U+0001. Written as raw objects, so git keeps every byte
// as given (commit-tree would rewrite the invalid UTF-8).
#include <string>
#include <vector>

#include "support/git_fixture.h"

namespace qm::testing {

struct HostileCommits {
  std::string base;      // the commit they stand on
  std::string controls;  // the control bytes, bare CR and invalid UTF-8; parent `base`
  std::string forged;    // the forged records; parent `controls`
};

// Adds the two commits on top of `base` (each changes hostile.txt) and points
// refs/heads/<branch> at `forged`. The checked-out branch and the work tree
// are left alone.
HostileCommits add_hostile_commits(const GitRepo& repo, const std::string& branch,
                                   const std::string& base = "HEAD");

// One commit as git prints each placeholder alone (one git run per field, so
// no field can run into another), decoded as the server decodes git's output
// (invalid UTF-8 as U+FFFD); the body trimmed of white space at both ends.
struct GitCommitFields {
  std::string sha, short_id, author, date, subject, body;
  std::vector<std::string> parents;
};
GitCommitFields git_commit_fields(const GitRepo& repo, const std::string& rev);

}  // namespace qm::testing
