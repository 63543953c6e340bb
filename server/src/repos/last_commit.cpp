#include "repos/last_commit.h"

#include <vector>

#include "base/whitespace.h"
#include "git/command.h"
#include "runtime/job_flags.h"

namespace qm::repos {

bool is_repo_file_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> last_commit(const git::RepoLocation& location,
                                       const std::optional<std::string>& rev,
                                       const std::string& path) {
  runtime::restore_bulk_flag restore;
  runtime::set_bulk_flag(true);
  std::vector<std::string> args = {"log", "-n1", "--format=%h"};
  args.insert(args.end(), git::LOG_SAFETY_ARGS.begin(), git::LOG_SAFETY_ARGS.end());
  if (rev) git::append_revisions(args, {*rev});
  git::append_paths(args, {path});
  // A path the option check refuses (one beginning with "-") is one git is
  // never asked about: no commit, as for any path git knows nothing of.
  if (git::check_args(args)) return std::nullopt;
  const os::ChildOutput output = git::run_git(git::git_command(location, std::move(args)));
  // An unknown revision or a path outside history: git ran and found nothing.
  if (!output.success()) return std::nullopt;
  const std::string text = git::decode_lossy(output.stdout_bytes);
  const std::string_view id = base::trim_unicode_whitespace(text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace qm::repos
