#include "git/comparison_ref.h"

#include "base/whitespace.h"
#include "git/branches.h"
#include "git/command.h"
#include "git/history.h"

namespace qm::git {

std::string comparison_ref(const std::filesystem::path& dir, std::string_view name) {
  std::string fallback(name);
  if (name.starts_with('-') || !branch_exists(dir, name)) return fallback;
  // No "--end-of-options": outside --verify mode rev-parse prints it back. The
  // name cannot begin with "-" here.
  const std::string upstream_arg = fallback + "@{upstream}";
  std::string upstream(base::trim_unicode_whitespace(
      run_stdout_in(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", upstream_arg})));
  if (upstream.empty() || upstream == upstream_arg || upstream == name) return fallback;
  try {
    if (is_ancestor_in(dir, name, upstream)) return upstream;
  } catch (const GitError&) {
  }
  return fallback;
}

}  // namespace qm::git
