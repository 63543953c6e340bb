#include "git/branches.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/decimal.h"
#include "base/whitespace.h"
#include "git/command.h"
#include "git/history.h"
#include "git/id_answers.h"
#include "git/location.h"
#include "git/ref_files.h"

namespace qm::git {
namespace {

std::string trimmed(std::string_view text) {
  return std::string(base::trim_unicode_whitespace(text));
}

// The local configuration file's identity and size and the time it was
// written: git rewrites it whole (a lock file renamed over it) on every change.
struct ConfigStamp {
  struct timespec mtime {};
  ino_t inode = 0;
  off_t size = 0;
  bool operator==(const ConfigStamp& o) const {
    return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           inode == o.inode && size == o.size;
  }
};

std::optional<ConfigStamp> config_stamp(const std::filesystem::path& dir) {
  std::optional<GitDirs> dirs = find_git_dir(dir);
  if (!dirs) return std::nullopt;
  struct stat st;
  if (::stat((dirs->common_dir / "config").c_str(), &st) != 0) return std::nullopt;
  // A file written within the file system's timestamp granularity may be
  // written again without its stamp changing (git's "racy" rule).
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto written = std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  if (now - written < std::chrono::milliseconds(100)) return std::nullopt;
  return ConfigStamp{st.st_mtim, st.st_ino, st.st_size};
}

struct UpstreamName {
  ConfigStamp stamp;
  std::optional<std::string> upstream;
};

constexpr std::size_t kMaxUpstreamNames = 10000;

struct UpstreamNames {
  std::mutex mu;
  std::unordered_map<std::string, UpstreamName> by_branch;
};

UpstreamNames& upstream_names() {
  static UpstreamNames names;
  return names;
}

}  // namespace

bool branch_exists(const std::filesystem::path& dir, std::string_view name) {
  const RefRead read = read_ref_from_files(dir, "refs/heads/" + std::string(name));
  if (read.presence != RefPresence::Unknown) return read.presence == RefPresence::Found;
  try {
    return git::exit_code_in(
               dir, {"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(name)}) == 0;
  } catch (const git::GitError&) {
    return false;
  }
}

std::string default_branch_guess(const std::filesystem::path& dir) {
  constexpr std::string_view kOriginPrefix = "refs/remotes/origin/";
  std::string origin_head =
      trimmed(git::run_stdout_in(dir, {"symbolic-ref", "refs/remotes/origin/HEAD"}));
  if (origin_head.size() > kOriginPrefix.size() && origin_head.starts_with(kOriginPrefix)) {
    std::string branch = origin_head.substr(kOriginPrefix.size());
    if (branch_exists(dir, branch)) return branch;
  }
  for (const char* name : {"main", "master"}) {
    if (branch_exists(dir, name)) return name;
  }
  std::string current = trimmed(git::run_stdout_in(dir, {"symbolic-ref", "--short", "HEAD"}));
  if (!current.empty() && branch_exists(dir, current)) return current;
  std::string first = trimmed(git::run_stdout_in(
      dir, {"for-each-ref", "--count=1", "--format=%(refname:short)", "refs/heads"}));
  if (!first.empty()) return first;
  return "main";
}

std::optional<std::string> default_branch_from_refs(const RefsSnapshot& refs,
                                                    const std::filesystem::path& common_dir) {
  auto exists = [&refs](std::string_view name) {
    return refs.refs.contains("refs/heads/" + std::string(name));
  };
  constexpr std::string_view kOriginPrefix = "refs/remotes/origin/";
  const std::filesystem::path origin_head = common_dir / "refs" / "remotes" / "origin" / "HEAD";
  errno = 0;
  if (std::optional<std::string> text = detail::read_small_file(AT_FDCWD, origin_head.c_str())) {
    std::string_view head = base::trim_unicode_whitespace(*text);
    // What "git symbolic-ref" prints for it; a ref holding an id is no symbolic ref.
    if (head.starts_with("ref:")) {
      const std::string target = trimmed(head.substr(4));
      if (target.size() > kOriginPrefix.size() && target.starts_with(kOriginPrefix)) {
        const std::string branch = target.substr(kOriginPrefix.size());
        if (exists(branch)) return branch;
      }
    }
  } else if (errno != ENOENT) {
    return std::nullopt;  // there, but not readable here: git decides
  }
  for (const char* name : {"main", "master"}) {
    if (exists(name)) return name;
  }
  const std::optional<std::string> current = strip_heads_prefix(refs);
  if (refs.head_ref && !current) return std::nullopt;
  if (current && !current->empty() && exists(*current)) return current;
  for (const auto& [name, id] : refs.refs) {
    if (name.starts_with("refs/heads/")) return std::nullopt;
  }
  return "main";
}

std::optional<std::string> upstream_name(const std::filesystem::path& dir, std::string_view branch) {
  if (branch.starts_with('-')) return std::nullopt;
  // Only the configuration names an upstream, so a name read while the
  // configuration file keeps its stamp still holds.
  std::optional<ConfigStamp> stamp = config_stamp(dir);
  std::string key = dir.native();
  key += '\0';
  key += branch;
  UpstreamNames& names = upstream_names();
  if (stamp) {
    std::lock_guard lock(names.mu);
    auto it = names.by_branch.find(key);
    if (it != names.by_branch.end() && it->second.stamp == *stamp) return it->second.upstream;
  }
  // No "--end-of-options" here: rev-parse of git 2.39 and others prints it back
  // outside --verify mode. The name cannot begin with "-" at this point.
  const std::string upstream_arg = std::string(branch) + "@{upstream}";
  std::string upstream = trimmed(
      git::run_stdout_in(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", upstream_arg}));
  std::optional<std::string> found;
  if (!upstream.empty() && upstream != upstream_arg) found = std::move(upstream);
  // The stamp is read again: a configuration written meanwhile is not trusted.
  if (stamp && config_stamp(dir) == stamp) {
    std::lock_guard lock(names.mu);
    if (names.by_branch.size() >= kMaxUpstreamNames) names.by_branch.clear();
    names.by_branch.insert_or_assign(std::move(key), UpstreamName{*stamp, found});
  }
  return found;
}

std::optional<std::string> commit_of_ref(const std::filesystem::path& dir, std::string_view name) {
  if (std::optional<std::string> id = branch_tip_from_files(dir, name)) return id;
  try {
    return resolve_commit(dir, name);
  } catch (const GitError&) {
    return std::nullopt;
  }
}

std::optional<Upstream> upstream_of(const std::filesystem::path& dir, std::string_view branch) {
  if (branch.starts_with('-')) return std::nullopt;
  if (!branch_exists(dir, branch)) return std::nullopt;
  std::optional<std::string> upstream = upstream_name(dir, branch);
  if (!upstream) return std::nullopt;
  // Counted between the two commits, so an unmoved pair is answered from memory.
  const std::optional<std::string> from = commit_of_ref(dir, "refs/heads/" + std::string(branch));
  const std::optional<std::string> to = commit_of_ref(dir, *upstream);
  if (!from || !to) return std::nullopt;
  std::optional<std::uint64_t> behind = count_between_ids(dir, *from, *to);
  if (!behind || *behind == 0) return std::nullopt;
  return Upstream{std::move(*upstream), *behind};
}

std::string base_or_upstream(const std::filesystem::path& dir, std::string_view branch) {
  std::optional<Upstream> upstream = upstream_of(dir, branch);
  if (!upstream) return std::string(branch);
  try {
    if (is_ancestor_in(dir, branch, upstream->name)) return upstream->name;
  } catch (const git::GitError&) {
  }
  return std::string(branch);
}

}  // namespace qm::git
