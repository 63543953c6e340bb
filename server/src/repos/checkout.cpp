#include "repos/checkout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <system_error>

#include "base/path_containment.h"
#include "base/utf8.h"
#include "base/whitespace.h"
#include "os/regular_file.h"
#include "repos/paths.h"

namespace qm::repos {

namespace {

// A gitdir line is a single path; anything longer is not a worktree's ".git".
constexpr std::uint64_t kGitFileLimit = 8192;

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The rule itself: `entry`, links followed, is a folder or a regular file.
bool is_git_entry(int dir_fd, const char* entry) {
  struct stat st;
  if (::fstatat(dir_fd, entry, &st, 0) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

}  // namespace

bool has_git_dir_at(int folder_fd, const char* name) {
  std::string entry(name);
  entry += "/.git";
  return is_git_entry(folder_fd, entry.c_str());
}

bool has_git_dir(const std::filesystem::path& checkout) {
  return is_git_entry(AT_FDCWD, (checkout / ".git").c_str());
}

std::optional<std::string> checkout_outside_source(const Config& config, std::int64_t source_id,
                                                   const std::string& rel_path) {
  // A row for the source's folder itself has nothing below it to escape by.
  if (rel_path.empty()) return std::nullopt;
  const std::filesystem::path root = local_path(config, source_id, "");
  if (base::canonical_path_within(root, rel_path)) return std::nullopt;
  if (source_id == 1) return "path escapes the code root: " + rel_path;
  return "repository path leaves the SSH cache";
}

bool linked_worktree_readable(const Config& config, std::string_view path) {
  const auto local = to_local_path(config, std::filesystem::path(path));
  if (!local) return false;
  const std::filesystem::path git_entry = *local / ".git";
  const auto text = os::read_regular_file(git_entry, kGitFileLimit);
  if (!text || !base::is_valid_utf8(*text)) return is_folder(git_entry);
  std::string_view line = base::trim_unicode_whitespace(*text);
  if (!line.starts_with("gitdir:")) return false;
  line = base::trim_unicode_whitespace(line.substr(7));
  const auto git_dir = to_local_path(config, std::filesystem::path(line));
  return git_dir && is_folder(*git_dir);
}

}  // namespace qm::repos
