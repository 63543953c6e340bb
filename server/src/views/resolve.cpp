#include "views/resolve.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "base/api_error.h"
#include "base/ascii.h"
#include "base/object_id.h"
#include "git/branches.h"
#include "git/command.h"
#include "git/comparison_ref.h"
#include "git/diff_run.h"
#include "git/history.h"
#include "git/id_answers.h"
#include "git/ref_files.h"
#include "sqlite/sqlite_error.h"
#include "store/rows.h"
#include "views/blob_at.h"
#include "views/git_step.h"
#include "views/steps_at_once.h"

namespace qm::views {
namespace {

// The commit `rev` names now. A ref is read from the refs files: a branch
// names its commit, another ref (a tag) an object that git peels once per
// object id. An id (whole, or abbreviated where no ref has that name) names
// one commit for good, so git is asked about it once; anything else goes to
// git each time.
std::string resolve(const std::filesystem::path& dir, std::string_view rev) {
  const git::RefTarget target = git::ref_target_in_files(dir, rev);
  const git::RefRead& read = target.read;
  if (read.presence == git::RefPresence::Found) {
    if (target.branch) return read.id;
    try {
      return git::commit_of_object_id(dir, read.id);
    } catch (const git::GitError& e) {
      // No commit there (a tag of a tree, say): git's answer and error by
      // name, as for any revision.
      if (e.kind() != git::GitError::Kind::Failed) throw ApiError::git(e.what());
    }
  }
  const bool id = base::is_full_object_id(rev) || (read.presence == git::RefPresence::Absent &&
                                                   base::is_object_id_or_abbreviation(rev));
  if (id) {
    if (std::optional<std::string> known = git::remembered_abbreviation(dir, rev)) return *known;
  }
  std::string commit = git_step([&] { return git::resolve_commit(dir, rev); });
  // Only an id that begins the commit it gave is that commit's (a tag named
  // like an id, or "abc1234" read as something else, is not).
  if (id && base::ascii_starts_with_ignoring_case(commit, rev))
    git::remember_abbreviation(dir, rev, commit);
  return commit;
}

// Whether resolve() of `rev` would ask git: neither the refs files nor the
// remembered ids know it.
bool resolve_asks_git(const std::filesystem::path& dir, std::string_view rev) {
  const git::RefTarget target = git::ref_target_in_files(dir, rev);
  const git::RefRead& read = target.read;
  if (read.presence == git::RefPresence::Found) {
    return !target.branch && !git::commit_of_object_known(dir, read.id);
  }
  const bool id = base::is_full_object_id(rev) || (read.presence == git::RefPresence::Absent &&
                                                   base::is_object_id_or_abbreviation(rev));
  return !id || !git::remembered_abbreviation(dir, rev);
}

// merge base of the two commits; without common history, the first of them.
std::string base_of(const std::filesystem::path& dir, const std::string& against,
                    const std::string& head) {
  return git_step([&] { return git::merge_base_of_ids(dir, against, head); }).value_or(against);
}

bool ancestor(const std::filesystem::path& dir, const std::string& a, const std::string& b) {
  return git_step([&] { return git::is_ancestor_id(dir, a, b); });
}

// The commit a branch points to now for an ancestry question; the name
// itself (git reads it then, and reports what it cannot) when that fails.
std::string branch_commit(const std::filesystem::path& dir, const std::string& branch) {
  return git::commit_of_ref(dir, branch).value_or(branch);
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

std::optional<std::string> stored_base(const state::RepoState& repo, const std::string& branch,
                                       sqlite::Pool& main_pool) {
  std::optional<sqlite::PooledConnection> conn;
  try {
    conn.emplace(main_pool.get());
  } catch (const std::exception& e) {
    throw ApiError::internal(e);
  }
  try {
    return store::branch_base_get(**conn, repo.id, branch);
  } catch (const std::exception& e) {
    throw sqlite::to_api_error(e);
  }
  // The connection goes back to the pool here, before any git runs.
}

}  // namespace

ResolvedView resolve_commit_ref(const state::RepoState& repo, const ViewRef& ref) {
  ResolvedView out;
  out.kind = ViewKind::Commit;
  // An id is kept in the cache only under a spelling that begins the commit
  // git read it as, so a cached value names the commit without git.
  std::shared_ptr<const git::CommitDiff> cached;
  if (base::is_object_id_or_abbreviation(ref.key) && repo.commit_cache.contains(ref.key)) {
    cached = repo.commit_cache.get(ref.key);
  }
  out.head = cached ? cached->commit.sha : resolve(repo.path, ref.key);
  out.key = *out.head;
  out.branch = ref.branch;
  return out;
}

ResolvedView resolve_view(const state::RepoState& repo, const ViewRef& ref,
                          sqlite::Pool& main_pool) {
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
      // Finding the comparison ref asks git for the name's upstream; meanwhile
      // the merge base with the name itself, the usual answer, is found
      // beside it. Taken only when the name is the ref and still names that
      // commit; otherwise (an upstream, or a failure here) asked as before.
      const git::RefRead name_tip = git::branch_tip_in_files(dir, name);
      const bool side_by_side = name_tip.presence != git::RefPresence::Found ||
                                !git::merge_base_known(dir, name_tip.id, *out.head);
      auto [compare_branch, with_name] = steps_at_once(
          side_by_side, [&] { return git::comparison_ref(dir, name); },
          [&]() -> std::optional<std::pair<std::string, std::string>> {
            try {
              std::string against = resolve(dir, name);
              std::string base = base_of(dir, against, *out.head);
              return std::make_pair(std::move(against), std::move(base));
            } catch (...) {
              return std::nullopt;
            }
          });
      out.compare_branch = std::move(compare_branch);
      const std::string against = resolve(dir, *out.compare_branch);
      std::optional<std::pair<std::string, std::string>> known = with_name.take();
      if (*out.compare_branch == name && known && known->first == against) {
        out.base = std::move(known->second);
      } else {
        out.base = base_of(dir, against, *out.head);
      }
      out.key = ref.key;
      out.branch = ref.key;
      break;
    }
    case ViewKind::Commit:
      return resolve_commit_ref(repo, ref);
    case ViewKind::BranchPair:
    case ViewKind::CommitPair: {
      const Split pair = split_pair(ref.key);
      // Both at once, b's failure first: a bad b is reported even when a is
      // bad too.
      auto ends = steps_at_once(
          resolve_asks_git(dir, pair.a) && resolve_asks_git(dir, pair.b),
          [&] { return resolve(dir, pair.b); }, [&] { return resolve(dir, pair.a); });
      out.head = std::move(ends.first);
      const std::string a = ends.second.take();
      out.base = base_of(dir, a, *out.head);
      out.key = ref.key;
      out.branch = std::string(pair.b);
      break;
    }
    case ViewKind::Range: {
      const Split range = split_pair(ref.key);
      // An end spelled as the id the branch's tip has in the refs files is
      // that commit, as a range keyed by the ids it resolved to is spelled.
      std::optional<std::string> tip_in_files;
      if (ref.branch) {
        git::RefRead read = git::branch_tip_in_files(dir, *ref.branch);
        if (read.presence == git::RefPresence::Found) tip_in_files = std::move(read.id);
      }
      const auto at_tip = [&](std::string_view rev) {
        return tip_in_files && base::is_full_object_id(rev) && rev == *tip_in_files;
      };
      const auto resolve_end = [&](std::string_view rev) {
        return at_tip(rev) ? std::string(rev) : resolve(dir, rev);
      };
      // Both ends at once, then both ancestry questions at once; the errors
      // are reported in the order the checks are listed.
      auto ends = steps_at_once(
          !at_tip(range.a) && !at_tip(range.b) && resolve_asks_git(dir, range.a) &&
              resolve_asks_git(dir, range.b),
          [&] { return resolve_end(range.a); }, [&] { return resolve_end(range.b); });
      const std::string a = std::move(ends.first);
      const std::string b = ends.second.take();
      if (a == b) throw ApiError::bad_request("empty range \u2014 both ends are the same commit");
      const std::optional<std::string> tip =
          ref.branch ? std::optional<std::string>(branch_commit(dir, *ref.branch)) : std::nullopt;
      // A range up to the branch's own tip is on the branch: a commit is its
      // own ancestor, as git would answer.
      const bool ask_tip = tip && *tip != b;
      auto [on_branch, in_order] = steps_at_once(
          ask_tip && !git::ancestry_known(dir, b, *tip) && !git::ancestry_known(dir, a, b),
          [&] { return !ask_tip || ancestor(dir, b, *tip); }, [&] { return ancestor(dir, a, b); });
      if (!on_branch) {
        throw ApiError::bad_request("'" + std::string(range.b) +
                                    "' is not reachable from branch '" + *ref.branch + "'");
      }
      if (!in_order.take()) {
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
        out.head = resolve(dir, key);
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
