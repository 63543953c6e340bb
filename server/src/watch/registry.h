#pragma once
// The watch registry: which repositories the server watches in the background,
// and the supervisor task that does the watching for each (supervisor.h).
//
// start_watching and stop_watching are called by start-up and by the routes
// that add, rename and unwatch repositories, straight on their own task: they
// do no database, git or file-system work and never wait for a task. They run
// under one process-wide lock, so a rename and an unwatch of one slug racing
// each other cannot leave a repository whose supervisor was aborted (stuck at
// "starting") nor a supervisor for a repository nobody watches. Neither sends
// a change event; their callers announce "repos_changed".
#include <cstdint>
#include <memory>
#include <string>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "runtime/task_set.h"
#include "store/rows.h"
#include "watch/background_task_kind.h"
#include "watch/supervisor_seams.h"

namespace qm::watch {

// Makes the repository's RepoState from its row (availability "starting"),
// puts it into state->repos, spawns its supervisor on the current runtime and
// registers the supervisor's handle in state->watchers. A slug already watched
// is replaced: its supervisor (with its poller and indexer) is aborted and its
// file watcher closed. Must be called from inside the runtime. Gives the new
// state back; callers may drop it.
std::shared_ptr<state::RepoState> start_watching(const std::shared_ptr<state::AppState>& state,
                                               const store::Repo& repo);

// Removes the slug's registry entry (aborting its tasks, not waiting for
// them) and its RepoState (closing its file watcher and clearing events-active,
// even while an aborted task still holds the state), then logs "stopped
// watching" at info, also for a slug that was not watched.
void stop_watching(const std::shared_ptr<state::AppState>& state, const std::string& slug);

// Starts one supervised task of `kind` with `attempt` in the supervisor's task
// set, on the current runtime (task_future, supervisor.h).
void spawn_task(runtime::TaskSet<SupervisedTask>& tasks,
                const std::shared_ptr<state::AppState>& state,
                const std::shared_ptr<state::RepoState>& repo, BackgroundTaskKind kind,
                std::uint32_t attempt, const std::shared_ptr<const SupervisorSeams>& seams);

// Replaces the repository's last_error with `text`. Nothing clears it; a new
// RepoState starts without one.
void record_task_failure(state::RepoState& repo, std::string text);

}  // namespace qm::watch
