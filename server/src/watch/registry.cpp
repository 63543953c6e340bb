/*
 * Keeps two maps of the application state in step, one of repository states and one of supervisor
 * handles, both keyed by slug. Starting builds a state from its database row and inserts both
 * entries under one lock; stopping erases both under the same lock. Displaced or erased entries
 * move into locals and are shut down once the lock is released, tasks first and then the file
 * watcher. The supervisor comes back here to start its poller and indexer and to record their
 * failures.
 */
#include "watch/registry.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "repos/paths.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "runtime/task_handle.h"
#include "watch/supervisor.h"
#include "watch/watcher_slot.h"

namespace qm::watch {
namespace {

// Both public operations change the two maps one after the other; holding this
// across both steps keeps the maps in step for every slug. No I/O happens
// under it.
std::mutex g_registry_mu;

boost::asio::any_io_executor runtime_executor() {
  auto* rt = runtime::Runtime::current();
  if (!rt) throw std::logic_error("watching needs the runtime");
  return rt->io().get_executor();
}

std::shared_ptr<state::RepoState> make_repo_state(const state::AppState& state, const store::Repo& row) {
  state::RepoState::Init init;
  init.slug = row.slug;
  init.name = row.display_name;
  init.rel_path = row.rel_path;
  init.path = repos::local_path(*state.config, row.source_id, row.rel_path);
  init.id = row.id;
  init.source_id = row.source_id;
  init.default_branch_override = row.default_branch_override;
  init.cache_bytes = state.config->diff_cache_bytes;
  return std::make_shared<state::RepoState>(std::move(init));
}

}  // namespace

std::shared_ptr<state::RepoState> start_watching(const std::shared_ptr<state::AppState>& state,
                                               const store::Repo& row) {
  auto repo = make_repo_state(*state, row);
  // Asked for before the lock and the first insert: outside the runtime it throws, and both maps
  // are then still untouched.
  const auto executor = runtime_executor();
  std::optional<std::shared_ptr<state::RepoState>> replaced_repo;
  std::optional<state::RepoWatch> replaced_watch;
  {
    std::lock_guard lock(g_registry_mu);
    replaced_repo = state->repos.insert(row.slug, repo);
    state::RepoWatch watch;
    // The supervisor may begin running before its handle is in the map. A stop_watching for the
    // slug waits for the lock, so it finds the handle and can abort the task.
    watch.tasks.push_back(
        runtime::spawn_task(executor, supervise_repo(state, repo), "supervisor " + row.slug));
    replaced_watch = state->watchers.insert(row.slug, std::move(watch));
  }
  // Outside the lock: aborting never waits, and closing hands the kernel work
  // to the notification thread, but neither needs the registry.
  if (replaced_watch) replaced_watch->abort_all();
  if (replaced_repo) close_file_watcher(**replaced_repo);
  return repo;
}

void stop_watching(const std::shared_ptr<state::AppState>& state, const std::string& slug) {
  std::optional<state::RepoWatch> watch;
  std::optional<std::shared_ptr<state::RepoState>> repo;
  {
    std::lock_guard lock(g_registry_mu);
    // For an unknown slug both results stay empty and only the log line below remains.
    watch = state->watchers.erase(slug);
    repo = state->repos.erase(slug);
  }
  if (watch) watch->abort_all();
  if (repo) close_file_watcher(**repo);
  logging::info("veld_mark::watch", "stopped watching", {{"slug", slug}});
}

void spawn_task(runtime::TaskSet<SupervisedTask>& tasks,
                const std::shared_ptr<state::AppState>& state,
                const std::shared_ptr<state::RepoState>& repo, BackgroundTaskKind kind,
                std::uint32_t attempt, const std::shared_ptr<const SupervisorSeams>& seams) {
  // The tag travels with the task and comes back when it is joined, which tells run_ready what to
  // restart and with which attempt.
  tasks.spawn(runtime_executor(), SupervisedTask{attempt, kind},
              task_future(state, repo, kind, attempt, seams));
}

void record_task_failure(state::RepoState& repo, std::string text) {
  repo.set_last_error(std::move(text));
}

}  // namespace qm::watch
