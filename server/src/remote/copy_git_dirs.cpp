#include "remote/copy_git_dirs.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/path_containment.h"
#include "os/regular_file.h"

namespace qm::remote {

namespace fs = std::filesystem;

namespace {

// git's own small files here hold one path, or a few; a larger one is not
// git's and is not trusted.
constexpr std::uint64_t kPathFileLimit = 64 * 1024;

bool lies_within(const fs::path& root, const fs::path& real) {
  auto r = root.begin();
  auto p = real.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == real.end() || *r != *p) return false;
  }
  return true;
}

// `path` with every link resolved, when it exists and lies inside `root`.
std::optional<fs::path> resolved_within(const fs::path& root, const fs::path& path) {
  std::optional<fs::path> real = base::real_path(path);
  if (!real || !lies_within(root, *real)) return std::nullopt;
  return real;
}

bool has_entry(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A folder itself, not a link to one.
bool is_plain_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The path a file names as git reads it: the whole text but the `trailing`
// characters at its end, relative to `base` unless absolute.
fs::path named_path(const fs::path& base, std::string text, std::string_view trailing) {
  while (!text.empty() && trailing.find(text.back()) != std::string_view::npos) text.pop_back();
  fs::path named(text);
  return named.is_absolute() ? named : base / named;
}

class Search {
 public:
  explicit Search(fs::path root) : root_(std::move(root)) {}

  CopyGitDirs run() {
    walk_copy();
    while (!queue_.empty()) {
      fs::path dir = std::move(queue_.front());
      queue_.pop_front();
      examine(dir);
      found_.git_dirs.push_back(std::move(dir));
    }
    return std::move(found_);
  }

 private:
  void add(const fs::path& real) {
    if (seen_.insert(real).second) queue_.push_back(real);
  }

  // Every entry named ".git", in every folder, git's own included: git run in
  // any folder of the copy finds the nearest one.
  void walk_copy() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->path().filename() != ".git") continue;
      std::error_code type_ec;
      const fs::file_status st = it->symlink_status(type_ec);
      if (type_ec) throw fs::filesystem_error("could not examine", it->path(), type_ec);
      // The walk follows no link, so the path is real already.
      if (fs::is_directory(st)) {
        add(it->path());
      } else if (fs::is_regular_file(st)) {
        dot_git_file(it->path());
      } else {
        found_.strays.push_back(it->path());
      }
    }
    if (ec) throw fs::filesystem_error("could not walk", root_, ec);
  }

  // A ".git" file is kept only when git's reading of it ("gitdir: " and a
  // path) names a git directory inside the copy, which is then cleaned too.
  void dot_git_file(const fs::path& file) {
    constexpr std::string_view kPrefix = "gitdir: ";
    std::optional<std::string> text = os::read_regular_file(file, kPathFileLimit);
    if (text && text->starts_with(kPrefix)) {
      const fs::path named = named_path(file.parent_path(), text->substr(kPrefix.size()), "\r\n");
      std::optional<fs::path> dir = resolved_within(root_, named);
      if (dir && is_folder(*dir) && has_entry(*dir / "HEAD")) {
        add(*dir);
        return;
      }
    }
    found_.strays.push_back(file);
  }

  void examine(const fs::path& dir) {
    borrowed_paths(dir);
    borrowing_links(dir);
    submodules(dir);
    linked_worktrees(dir);
  }

  void borrowed_paths(const fs::path& dir) {
    const fs::path commondir = dir / "commondir";
    if (has_entry(commondir)) {
      std::optional<std::string> text = os::read_regular_file(commondir, kPathFileLimit);
      std::optional<fs::path> common;
      // git drops only line feeds here; a carriage return stays in the name.
      if (text) common = resolved_within(root_, named_path(dir, std::move(*text), "\n"));
      if (!common) {
        found_.borrows_from_outside = true;
      } else if (is_folder(*common)) {
        add(*common);
      }
    }
    const fs::path objects = dir / "objects";
    const fs::path alternates = objects / "info" / "alternates";
    if (!has_entry(alternates)) return;
    std::optional<std::string> text = os::read_regular_file(alternates, kPathFileLimit);
    if (!text) {
      found_.borrows_from_outside = true;
      return;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.empty() || line.front() == '#') continue;
      // A line git would unquote, or end with a carriage return, names
      // another folder than the text says: it does not resolve, so it counts
      // as outside.
      if (!resolved_within(root_, named_path(objects, std::string(line), ""))) {
        found_.borrows_from_outside = true;
      }
    }
  }

  // git never makes links inside its folder; one that leaves the copy would
  // have git read another repository's objects, refs or configuration.
  void borrowing_links(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      std::error_code link_ec;
      if (it->is_symlink(link_ec) && !resolved_within(root_, it->path())) {
        found_.borrows_from_outside = true;
      }
    }
    if (ec) throw fs::filesystem_error("could not walk", dir, ec);
  }

  // A submodule's git directory is "modules/<name>", and a name may hold "/".
  void submodules(const fs::path& dir) {
    const fs::path modules = dir / "modules";
    if (!is_plain_folder(modules)) return;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(modules, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      std::error_code type_ec;
      if (!fs::is_directory(it->symlink_status(type_ec))) continue;
      if (has_entry(it->path() / "HEAD")) {
        add(it->path());
        it.disable_recursion_pending();  // its own submodules come with it
      }
    }
    if (ec) throw fs::filesystem_error("could not walk", modules, ec);
  }

  // An admin folder names its worktree's ".git" file in "gitdir"; a worktree
  // on the host outside the repository's folder is not in the mirror.
  void linked_worktrees(const fs::path& dir) {
    const fs::path worktrees = dir / "worktrees";
    if (!is_plain_folder(worktrees)) return;
    std::error_code ec;
    for (auto it = fs::directory_iterator(worktrees, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const fs::path admin = it->path();
      if (!is_plain_folder(admin)) continue;
      std::optional<std::string> text = os::read_regular_file(admin / "gitdir", kPathFileLimit);
      if (text && resolved_within(root_, named_path(admin, std::move(*text), " \t\r\n"))) {
        add(admin);
      } else {
        found_.strays.push_back(admin);
      }
    }
    if (ec) throw fs::filesystem_error("could not list", worktrees, ec);
  }

  const fs::path root_;
  std::set<fs::path> seen_;
  std::deque<fs::path> queue_;
  CopyGitDirs found_;
};

}  // namespace

CopyGitDirs find_copy_git_dirs(const fs::path& root) { return Search(root).run(); }

}  // namespace qm::remote
