#pragma once
// The rule that turns a display name into a repository slug: ASCII lower-case
// letters and digits, runs of anything else become one "-", no "-" at either end,
// and "repo" when nothing survives. "My Repo_two (old)!" gives "my-repo-two-old".
#include <string>
#include <string_view>

namespace qm::base {

std::string slugify(std::string_view name);

}  // namespace qm::base
