/*
 * Finds repositories below a source's root by running one find command over ssh and turning its
 * NUL-separated output into sorted relative paths. Building the command and parsing its output are
 * pure; discover_job joins them and reports failures as values.
 */
#include "api/sources/sources_discovery.h"

#include <algorithm>
#include <variant>

#include "base/utf8.h"
#include "git/remote_failure.h"
#include "remote/rel_path.h"
#include "remote/run_labelled.h"
#include "remote/shell_quote.h"

namespace qm::api::sources {

// Depth counts from the root: "./a/.git" is 2 and "./a/b/c/d/.git" is 5, so repositories one to
// four folders down are found and the root's own is not.
std::string discovery_command(std::string_view root) {
  return "cd " + remote::shell_quote(root) +
         " && find . -mindepth 2 -maxdepth 5 -type d -name .git -print0";
}

std::vector<std::string> parse_discovery(std::string_view output) {
  constexpr std::string_view kPrefix = "./";
  constexpr std::string_view kSuffix = "/.git";
  std::vector<std::string> found;
  while (!output.empty()) {
    const auto end = output.find('\0');
    const std::string_view entry = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    // Prefix and suffix take 7 bytes, so an entry needs at least 8: "./a/.git" yields "a".
    if (entry.size() <= kPrefix.size() + kSuffix.size() || !entry.starts_with(kPrefix) ||
        !entry.ends_with(kSuffix)) {
      continue;
    }
    const std::string candidate(
        entry.substr(kPrefix.size(), entry.size() - kPrefix.size() - kSuffix.size()));
    if (!base::is_valid_utf8(candidate)) continue;
    auto checked = remote::validate_rel_path(candidate);
    const auto* path = std::get_if<std::string>(&checked);
    // Keeps only paths that validation returns unchanged.
    if (path && *path == candidate) found.push_back(candidate);
  }
  // unique drops adjacent equals only, hence the sort first.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

remote::Outcome<std::vector<std::string>> discover_job(const store::Source& source) {
  remote::Outcome<os::ChildOutput> run = remote::ssh_run(source, discovery_command(source.root));
  if (const git::SourceFailure* failure = remote::failure_of(run)) return *failure;
  const os::ChildOutput& out = std::get<os::ChildOutput>(run);
  // An unsuccessful exit fails the whole discovery, even if some paths were printed.
  if (!out.success()) return git::classify_ssh_failure("remote repository discovery", out);
  return parse_discovery(out.stdout_bytes);
}

}  // namespace qm::api::sources
