/*
 * Finds the git directories that a checkout's ".git" file leads to, filters them and builds a file
 * watcher over the checkout and those that pass. separate_git_dirs only follows the pointers;
 * open_file_watcher puts each result through refuse_git_dir before using it. The watch context
 * must be filled before the watcher is created, because it is moved in; directories outside the
 * checkout are then added to the finished watcher.
 */
#include "watch/file_events.h"

#include <sys/stat.h>

#include <string_view>
#include <variant>

#include "state/repo_state.h"
#include "base/path_components.h"
#include "base/path_containment.h"
#include "base/whitespace.h"
#include "fswatch/file_watcher.h"
#include "os/regular_file.h"
#include "runtime/log.h"

namespace qm::watch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWatchTarget = "veld_mark::watch";
constexpr std::string_view kFsTarget = "veld_mark::fswatch";
constexpr std::uint64_t kMaxPointerBytes = 64 * 1024;
constexpr std::string_view kGitdirPrefix = "gitdir:";

std::optional<std::string> trimmed_file(const fs::path& path) {
  std::optional<std::string> text = os::read_regular_file(path, kMaxPointerBytes);
  if (!text) return std::nullopt;
  return std::string(base::trim_unicode_whitespace(*text));
}

// An absolute text replaces the base; a relative one is appended with its dots left in, so "../g"
// under /r/w gives /r/w/../g.
fs::path joined(const fs::path& base, const std::string& text) {
  return text.starts_with('/') ? fs::path(text) : base / text;
}

// The path, then its canonical form when that differs.
void add_with_canonical(std::vector<fs::path>& out, const fs::path& path) {
  out.push_back(path);
  if (std::optional<fs::path> real = base::real_path(path); real && *real != path) {
    out.push_back(*real);
  }
}

// Why `dir` is no git directory to watch, or nothing. A ".git" file is
// trusted by git alone: one naming "/" or a folder above the checkout would
// otherwise have the server watch a whole disk.
std::optional<std::string> refuse_git_dir(const fs::path& dir, const fs::path& checkout) {
  std::optional<fs::path> real = base::real_path(dir);
  if (!real) return "cannot resolve the folder";
  if (*real == "/") return "refusing to watch the root folder";
  // Both sides are made canonical, so a symlink or ".." cannot hide an ancestor: for a checkout at
  // /srv/a/repo, a target that resolves to /srv/a is refused. A checkout that does not resolve is
  // compared as given.
  fs::path real_checkout = base::real_path(checkout).value_or(checkout);
  if (base::path_starts_with(real_checkout, *real)) {
    return "refusing to watch a folder that holds the checkout";
  }
  struct stat st;
  // stat follows links, so a HEAD that is a symlink to a regular file passes.
  if (::stat((*real / "HEAD").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "not a git directory (no HEAD file)";
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> separate_git_dirs(const fs::path& checkout) {
  std::vector<fs::path> dirs;
  const fs::path dot_git = checkout / ".git";
  struct stat st;
  // A ".git" folder lies inside the checkout, so it is not a separate directory and the list stays
  // empty.
  if (::lstat(dot_git.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return dirs;
  std::optional<std::string> text = trimmed_file(dot_git);
  if (!text || !text->starts_with(kGitdirPrefix)) return dirs;
  // Trimmed a second time because the usual form "gitdir: /x" leaves a blank after the prefix.
  std::string target(
      base::trim_unicode_whitespace(std::string_view(*text).substr(kGitdirPrefix.size())));
  if (target.empty()) return dirs;
  fs::path git_dir = joined(checkout, target);
  dirs.push_back(git_dir);
  std::optional<std::string> common = trimmed_file(git_dir / "commondir");
  if (!common || common->empty()) return dirs;
  // In a linked worktree this file usually holds "../..", which from /r/.git/worktrees/w leads to
  // /r/.git.
  fs::path common_dir = joined(git_dir, *common);
  // A path that does not resolve stays in the list as joined; refuse_git_dir later turns it away
  // with a logged reason.
  common_dir = base::real_path(common_dir).value_or(common_dir);
  if (common_dir != git_dir) dirs.push_back(common_dir);
  return dirs;
}

std::shared_ptr<fswatch::FileWatcher> open_file_watcher(const state::RepoState& repo,
                                                        std::size_t max_folders) {
  fswatch::WatchContext context;
  context.pending = repo.pending;
  add_with_canonical(context.prefixes.work_tree, repo.path);

  std::vector<fs::path> git_dirs;
  for (const fs::path& dir : separate_git_dirs(repo.path)) {
    if (std::optional<std::string> reason = refuse_git_dir(dir, repo.path)) {
      logging::write(logging::Level::Warn, kFsTarget, "could not watch git directory",
                     {{"dir", dir.string()}, {"error", *reason}});
      continue;
    }
    git_dirs.push_back(dir);
    add_with_canonical(context.prefixes.git_dirs, dir);
  }

  auto made = fswatch::FileWatcher::create(std::move(context), repo.path, repo.slug, max_folders);
  if (auto* error = std::get_if<std::string>(&made)) {
    logging::write(logging::Level::Warn, kWatchTarget, "file events unavailable; polling instead",
                   {{"slug", repo.slug}, {"error", *error}});
    return nullptr;
  }
  std::shared_ptr<fswatch::FileWatcher> watcher =
      std::get<std::shared_ptr<fswatch::FileWatcher>>(std::move(made));
  for (const fs::path& dir : git_dirs) {
    if (base::path_starts_with(dir, repo.path)) continue;  // the checkout's walk covers it
    if (std::optional<std::string> error = watcher->watch_git_dir(dir)) {
      logging::write(logging::Level::Warn, kFsTarget, "could not watch git directory",
                     {{"dir", dir.string()}, {"error", *error}});
    }
  }
  // Reached even when some git directories failed above, so the checkout's own events are kept.
  return watcher;
}

}  // namespace qm::watch
