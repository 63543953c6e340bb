#include "git/location.h"

#include <fstream>
#include <sstream>

#include "base/api_error.h"
#include "base/path_containment.h"
#include "base/utf8.h"
#include "base/whitespace.h"

namespace qm::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitdirPrefix = "gitdir:";

// The file's text, or nothing when it cannot be read as a regular file of UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(buf).str();
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The path after "gitdir:" in a ".git" file's text, trimmed; nothing without the prefix.
std::optional<std::string> gitdir_target(std::string_view text) {
  std::string_view t = base::trim_unicode_whitespace(text);
  if (!t.starts_with(kGitdirPrefix)) return std::nullopt;
  return std::string(base::trim_unicode_whitespace(t.substr(kGitdirPrefix.size())));
}

}  // namespace

RepoLocation location_for_checkout(const ToLocalPath& to_local_path, const fs::path& checkout) {
  RepoLocation plain{checkout, std::nullopt};
  std::optional<std::string> text = read_text(checkout / ".git");
  if (!text) return plain;
  std::optional<std::string> target = gitdir_target(*text);
  if (!target) return plain;
  std::optional<fs::path> mapped = to_local_path(fs::path(*target));
  if (!mapped) return plain;
  return RepoLocation{checkout, std::move(*mapped)};
}

RepoLocation repo_location(const ToLocalPath& to_local_path, const fs::path& checkout,
                           const fs::path& source_root, std::string_view worktree) {
  if (worktree.empty()) return location_for_checkout(to_local_path, checkout);
  auto not_found = [&] {
    return ApiError::not_found("no worktree '" + std::string(worktree) + "' in this repo");
  };
  // The key comes from a request: it must name a folder inside the source, not
  // an absolute path or a climb out of it with "..".
  std::optional<fs::path> folder = base::canonical_path_within(source_root, fs::path(worktree));
  if (!folder) throw not_found();
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) throw not_found();
  return location_for_checkout(to_local_path, *folder);
}

std::optional<GitDirs> find_git_dir(const fs::path& work_tree) {
  const fs::path dot_git = work_tree / ".git";
  std::error_code ec;
  if (fs::is_directory(dot_git, ec)) return resolve_commondir(dot_git);
  if (!fs::is_regular_file(dot_git, ec)) return std::nullopt;
  std::optional<std::string> text = read_text(dot_git);
  if (!text) return std::nullopt;
  std::optional<std::string> target = gitdir_target(*text);
  if (!target) return std::nullopt;
  fs::path git_dir = target->starts_with('/') ? fs::path(*target) : work_tree / *target;
  return resolve_commondir(git_dir);
}

GitDirs resolve_commondir(const fs::path& git_dir) {
  std::optional<std::string> text = read_text(git_dir / "commondir");
  if (!text) return GitDirs{git_dir, git_dir};
  std::string_view t = base::trim_unicode_whitespace(*text);
  if (t.starts_with('/')) return GitDirs{git_dir, fs::path(t)};
  if (t.empty()) return GitDirs{git_dir, git_dir};
  return GitDirs{git_dir, git_dir / fs::path(t)};
}

}  // namespace qm::git
