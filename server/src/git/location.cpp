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

// True when `path` is `folder` or lies below it, compared component by component.
bool lies_within(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}

// The real "source-{id}" folder holding `checkout` when the checkout lies in
// the remote cache; nothing otherwise.
std::optional<fs::path> cache_source_folder(const fs::path& cache_root, const fs::path& checkout) {
  if (cache_root.empty()) return std::nullopt;
  std::optional<fs::path> root = base::real_path(cache_root);
  std::optional<fs::path> real = base::real_path(checkout);
  if (!root || !real || !lies_within(*root, *real)) return std::nullopt;
  auto below = std::next(real->begin(), std::distance(root->begin(), root->end()));
  if (below == real->end()) return std::nullopt;
  return *root / *below;
}

// The real path of the directory a location's git shares with every worktree
// of its repository; nothing when the location has no git directory.
std::optional<fs::path> real_common_dir(const RepoLocation& location) {
  std::optional<GitDirs> dirs =
      location.git_dir ? resolve_commondir(*location.git_dir) : find_git_dir(location.work_tree);
  if (!dirs) return std::nullopt;
  return base::real_path(dirs->common_dir);
}

}  // namespace

RepoLocation location_for_checkout(const ToLocalPath& to_local_path, const fs::path& checkout,
                                   const fs::path& remote_cache_root) {
  RepoLocation plain{checkout, std::nullopt};
  std::optional<std::string> text = read_text(checkout / ".git");
  if (!text) return plain;
  std::optional<std::string> target = gitdir_target(*text);
  if (!target) return plain;
  if (std::optional<fs::path> folder = cache_source_folder(remote_cache_root, checkout)) {
    const fs::path named = target->starts_with('/') ? fs::path(*target) : checkout / *target;
    std::optional<fs::path> real = base::real_path(named);
    if (!real || !lies_within(*folder, *real)) {
      return RepoLocation{checkout, fs::path(REFUSED_GIT_DIR)};
    }
  }
  std::optional<fs::path> mapped = to_local_path(fs::path(*target));
  if (!mapped) return plain;
  return RepoLocation{checkout, std::move(*mapped)};
}

RepoLocation repo_location(const ToLocalPath& to_local_path, const fs::path& checkout,
                           const fs::path& source_root, std::string_view worktree,
                           const fs::path& remote_cache_root) {
  if (worktree.empty()) return location_for_checkout(to_local_path, checkout, remote_cache_root);
  auto not_found = [&] {
    return ApiError::not_found("no worktree '" + std::string(worktree) + "' in this repo");
  };
  // The key comes from a request: it must name a folder inside the source, not
  // an absolute path or a climb out of it with "..".
  std::optional<fs::path> folder = base::canonical_path_within(source_root, fs::path(worktree));
  if (!folder) throw not_found();
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) throw not_found();
  RepoLocation location = location_for_checkout(to_local_path, *folder, remote_cache_root);
  // Any folder of the source may hold what git takes for a repository (a
  // cloned folder with HEAD, objects and a config naming filter programs), so
  // the key must name a working tree of this repository: one that shares its
  // common git directory. git then reads only this repository's configuration.
  const std::optional<fs::path> own =
      real_common_dir(location_for_checkout(to_local_path, checkout, remote_cache_root));
  const std::optional<fs::path> named = real_common_dir(location);
  if (!own || !named || *own != *named) throw not_found();
  return location;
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
