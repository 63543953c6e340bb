#include "git/branches.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/decimal.h"
#include "base/whitespace.h"
#include "git/command.h"
#include "git/history.h"

namespace qm::git {
namespace {

std::string trimmed(std::string_view text) {
  return std::string(base::trim_unicode_whitespace(text));
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  return base::parse_decimal<std::uint64_t>(text);
}

}  // namespace

bool branch_exists(const std::filesystem::path& dir, std::string_view name) {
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

std::optional<Upstream> upstream_of(const std::filesystem::path& dir, std::string_view branch) {
  if (branch.starts_with('-')) return std::nullopt;
  if (!branch_exists(dir, branch)) return std::nullopt;
  // No "--end-of-options" here: rev-parse of git 2.39 and others prints it back
  // outside --verify mode. The name cannot begin with "-" at this point.
  const std::string upstream_arg = std::string(branch) + "@{upstream}";
  std::string upstream = trimmed(
      git::run_stdout_in(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", upstream_arg}));
  if (upstream.empty() || upstream == upstream_arg) return std::nullopt;

  std::vector<std::string> count_args = {"rev-list", "--count"};
  git::append_revisions(count_args, {std::string(branch) + ".." + upstream});
  std::optional<std::uint64_t> behind = parse_count(trimmed(git::run_stdout_in(dir, count_args)));
  if (!behind || *behind == 0) return std::nullopt;
  return Upstream{std::move(upstream), *behind};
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
