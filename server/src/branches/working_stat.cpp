/*
 * Measures a checkout's uncommitted changes with git and turns their last edit time into branch
 * activity. A caller first resolves the worktree to a location, then takes the HEAD fingerprint
 * that goes into the memo key, then runs the stat. The stat reads the refs on both sides of the
 * git run, and its result goes to the repository's memo.
 */
#include "branches/working_stat.h"

#include <algorithm>
#include <chrono>

#include "events/events.h"
#include "git/command.h"
#include "git/operations.h"
#include "git/refs.h"
#include "repos/paths.h"
#include "runtime/job_flags.h"
#include "store/index_db.h"
#include "store/rows.h"

namespace qm::branches {
namespace {

// A new or changed result is trusted this long; the memo doubles it while
// results stay the same.
constexpr std::chrono::seconds kFirstStatTtl{10};

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

git::RepoLocation worktree_location_job(const Config& config, const state::RepoState& repo,
                                        const std::string& worktree) {
  auto to_local = [&config](const std::filesystem::path& p) {
    return qm::repos::to_local_path(config, p);
  };
  git::RepoLocation location =
      git::repo_location(to_local, repo.path, qm::repos::local_path(config, repo.source_id, ""),
                         worktree, config.remote_cache_root);
  git::refuse_during_operation(location);
  return location;
}

std::string head_fingerprint_job(const git::RepoLocation& location) {
  const git::RefsSnapshot refs = git::read_refs(location);
  // The ref is part of the text, so switching between two branches at the same commit still
  // changes the fingerprint; a detached HEAD at abc gives ":abc".
  return refs.head_ref.value_or("") + ":" + refs.head;
}

void record_activity(const state::AppState& state, const state::RepoState& repo,
                     const std::string& branch, std::int64_t touched_at_ms) {
  // Activity only moves forward, so one file dated in the future (an unpacked
  // archive, a skewed clock) must not pin its branch on top.
  const std::int64_t at = std::min(touched_at_ms, now_ms());
  // The inner block ends the connection's scope before the event is sent. With a touch at 5000 and
  // now at 3000, 3000 is what gets stored and announced.
  bool moved = false;
  {
    auto conn = state.db.conn();
    moved = store::branch_activity_touch(*conn, repo.id, branch, at);
  }
  if (!moved) return;
  events::ChangeEvent::BranchActivityChanged changed{repo.slug, branch, at, std::nullopt};
  state.events.send(events::ChangeEvent{std::move(changed)});
}

git::WorkingStat working_stat_job(const state::AppState& state, state::RepoState& repo,
                                  const git::RepoLocation& location, const StatKey& key) {
  runtime::restore_bulk_flag restore;
  runtime::set_bulk_flag(true);

  git::refuse_during_operation(location);
  const git::RefsSnapshot before = git::read_refs(location);
  git::WorkingStat stat;
  if (key.generation) {
    auto conn = store::index_conn(state.index_db);
    stat = git::numstat(location, git::IndexHandle{conn->handle(), repo.id});
  } else {
    stat = git::numstat(location, std::nullopt);
  }
  // Without this second read, a checkout during the numstat could credit the edits to the wrong
  // branch.
  const git::RefsSnapshot after = git::read_refs(location);
  // An operation that began meanwhile throws here, before activity or memo is written.
  git::refuse_during_operation(location);

  const std::optional<std::string> branch = git::strip_heads_prefix(after);
  if (before.head == after.head && before.head_ref == after.head_ref && branch && stat.touched_at)
    record_activity(state, repo, *branch, *stat.touched_at);

  repo.stat_memo.store(key.worktree, key.fingerprint, key.generation, stat, kFirstStatTtl);
  return stat;
}

}  // namespace qm::branches
