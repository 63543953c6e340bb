#include "views/resolve.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "base/api_error.h"
#include "git/command.h"
#include "git/comparison_ref.h"
#include "git/history.h"
#include "sqlite/sqlite_error.h"
#include "store/rows.h"
#include "views/blob_at.h"

namespace qm::views {
namespace {

// Runs one git step; its failure is the reply's git error.
template <class F>
auto git_step(F&& step) {
  try {
    return std::forward<F>(step)();
  } catch (const git::GitError& e) {
    throw ApiError::git(e.what());
  }
}

std::string resolve(const std::filesystem::path& dir, std::string_view rev) {
  return git_step([&] { return git::resolve_commit(dir, rev); });
}

// merge base of the two commits; without common history, the first of them.
std::string base_of(const std::filesystem::path& dir, const std::string& against,
                    const std::string& head) {
  return git_step([&] { return git::merge_bases(dir, against, head); }).value_or(against);
}

bool ancestor(const std::filesystem::path& dir, const std::string& a, const std::string& b) {
  return git_step([&] { return git::is_ancestor_in(dir, a, b); });
}

struct Split {
  std::string_view a;
  std::string_view b;
};

Split split_pair(std::string_view key) {
  const std::size_t dots = key.find("..");
  if (dots == std::string_view::npos) {
    throw ApiError::bad_request("expected 'a..b', got '" + std::string(key) + "'");
  }
  return {key.substr(0, dots), key.substr(dots + 2)};
}

std::optional<std::string> stored_base(const app::RepoState& repo, const std::string& branch,
                                       db::Pool& main_pool) {
  std::optional<db::PooledConnection> conn;
  try {
    conn.emplace(main_pool.get());
  } catch (const std::exception& e) {
    throw ApiError::internal(e);
  }
  try {
    return db::branch_base_get(**conn, repo.id, branch);
  } catch (const std::exception& e) {
    throw db::to_api_error(e);
  }
  // The connection goes back to the pool here, before any git runs.
}

// A full id in git's own spelling that keys a cached value is a commit git
// already resolved (a full id is read as an object id before any ref), so it
// needs no rev-parse.
template <class V>
bool known_commit(cache::Cache<V>& cache, const std::string& key) {
  const bool lower = std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'F'; });
  return lower && is_full_object_id(key) && cache.contains(key);
}

}  // namespace

ResolvedView resolve_view(const app::RepoState& repo, const ViewRef& ref, db::Pool& main_pool) {
  const std::optional<ViewKind> kind = view_kind_from_str(ref.kind);
  if (!kind) throw ApiError::bad_request("unknown view kind '" + ref.kind + "'");
  const std::filesystem::path& dir = repo.path;
  ResolvedView out;
  out.kind = *kind;
  switch (*kind) {
    case ViewKind::Branch: {
      std::optional<std::string> base_name = stored_base(repo, ref.key, main_pool);
      out.head = resolve(dir, ref.key);
      const std::string name = base_name ? std::move(*base_name) : repo.default_branch();
      out.compare_branch = git::comparison_ref(dir, name);
      const std::string against = resolve(dir, *out.compare_branch);
      out.base = base_of(dir, against, *out.head);
      out.key = ref.key;
      out.branch = ref.key;
      break;
    }
    case ViewKind::Commit:
      out.head = known_commit(repo.commit_cache, ref.key) ? ref.key : resolve(dir, ref.key);
      out.key = *out.head;
      out.branch = ref.branch;
      break;
    case ViewKind::BranchPair:
    case ViewKind::CommitPair: {
      const Split pair = split_pair(ref.key);
      // b first: a bad b is reported even when a is bad too.
      out.head = resolve(dir, pair.b);
      const std::string a = resolve(dir, pair.a);
      out.base = base_of(dir, a, *out.head);
      out.key = ref.key;
      out.branch = std::string(pair.b);
      break;
    }
    case ViewKind::Range: {
      const Split range = split_pair(ref.key);
      const std::string a = resolve(dir, range.a);
      const std::string b = resolve(dir, range.b);
      if (a == b) throw ApiError::bad_request("empty range \u2014 both ends are the same commit");
      if (ref.branch && !ancestor(dir, b, *ref.branch)) {
        throw ApiError::bad_request("'" + std::string(range.b) +
                                    "' is not reachable from branch '" + *ref.branch + "'");
      }
      if (!ancestor(dir, a, b)) {
        throw ApiError::bad_request("'" + std::string(range.a) + "' is not an ancestor of '" +
                                    std::string(range.b) + "' \u2014 the range is inverted");
      }
      out.key = a + ".." + b;
      out.branch = ref.branch;
      out.head = b;
      out.base = a;
      break;
    }
    case ViewKind::Tree: {
      const std::string_view key = ref.key;
      if (key.empty() || key.starts_with("branch:")) {
        std::string name = key.empty() ? repo.default_branch() : std::string(key.substr(7));
        out.head = resolve(dir, name);
        out.key = "branch:" + name;
        out.branch = std::move(name);
      } else {
        out.head = known_commit(repo.tree_cache, ref.key) ? ref.key : resolve(dir, key);
        out.key = *out.head;
      }
      break;
    }
    case ViewKind::Disk:
      break;
    case ViewKind::Working:
      out.key = ref.key;
      out.branch = ref.branch;
      break;
  }
  return out;
}

}  // namespace qm::views
