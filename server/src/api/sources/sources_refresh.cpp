#include "api/sources/sources_refresh.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/blocking.h"
#include "api/repos/repos_registry.h"
#include "api/sources/sources.h"
#include "api/sources/sources_status.h"
#include "api/sources/sources_sync.h"
#include "api/sources/sources_writes.h"
#include "fswatch/file_watcher.h"
#include "fswatch/pending_changes.h"
#include "runtime/permit_lock.h"
#include "watch/file_events.h"
#include "watch/registry.h"

namespace qm::api::sources {

namespace {

// The swap moved the tree the repository's file watcher was watching aside and
// deleted it, so that watcher sees nothing of the new copy. Only a repository
// that has a watcher gets a new one: one still opening or unavailable makes
// its own when its supervisor opens it.
void rearm_file_watcher_job(const std::shared_ptr<state::RepoState>& repo) {
  if (!repo->fs_watcher()) return;
  std::shared_ptr<fswatch::FileWatcher> watcher = watch::open_file_watcher(*repo);
  if (!watcher) return;  // logged; the poller and the indexer poll instead
  watcher->mark_active();
  if (auto earlier = repo->set_fs_watcher(std::move(watcher))) earlier->close();
}

boost::asio::awaitable<void> pick_up_new_copy(std::shared_ptr<state::AppState> state,
                                              const store::Repo& row) {
  const std::optional<std::shared_ptr<state::RepoState>> live = state->repos.get(row.slug);
  if (live && *live) {
    const std::shared_ptr<state::RepoState> repo = *live;
    if (state->config->fs_events) {
      auto rearm = [repo] { rearm_file_watcher_job(repo); };
      co_await run_blocking(std::move(rearm));
    }
    fswatch::request_full_rescan(*repo->pending);
    repo->index_kick->notify();
    repo->retry.notify();
    co_return;
  }
  // Read again: a repository unwatched while its copy was made must stay
  // unwatched, not come back until the next start.
  const runtime::PermitLock::Guard held = co_await repos::registry_lock().lock();
  auto reread = [db = state->db, id = row.id] { return repo_by_id_job(db, id); };
  const std::optional<store::Repo> now = co_await run_blocking(std::move(reread));
  if (now && now->active && !state->repos.get(now->slug)) watch::start_watching(state, *now);
}

}  // namespace

boost::asio::awaitable<store::Source> probe_source(const state::AppState& state, store::Source source,
                                                bool keep_stale) {
  auto probe = [source] { return probe_job(source); };
  const std::optional<git::SourceFailure> failure = co_await run_blocking(std::move(probe));
  StatusWrite write = failure
                          ? StatusWrite{source.id, failure->status, true, failure->message, false}
                          : StatusWrite{source.id, SourceStatus::online, keep_stale && source.stale,
                                        std::nullopt, true};
  co_await store_source_status(state, std::move(write));
  co_return co_await load_source(state, source.id);
}

boost::asio::awaitable<store::Source> refresh_source(std::shared_ptr<state::AppState> state,
                                                  store::Source source) {
  const store::Source probed = co_await probe_source(*state, std::move(source), true);
  if (probed.status != SourceStatus::online) co_return probed;

  auto list = [db = state->db, id = probed.id] { return active_repos_job(db, id); };
  const std::vector<store::Repo> repos = co_await run_blocking(std::move(list));

  std::optional<std::pair<std::string, git::SourceFailure>> first_failure;
  for (const store::Repo& repo : repos) {
    auto sync = [state, probed, rel_path = repo.rel_path] {
      return sync_repo_job(*state, probed, rel_path);
    };
    const remote::Outcome<std::filesystem::path> copied = co_await run_blocking(std::move(sync));
    if (const git::SourceFailure* failure = remote::failure_of(copied)) {
      if (!first_failure) first_failure.emplace(repo.rel_path, *failure);
      continue;
    }
    co_await pick_up_new_copy(state, repo);
  }

  StatusWrite write{probed.id, SourceStatus::online, false, std::nullopt, true};
  if (first_failure) {
    write = co_await sync_failure_status(probed, first_failure->first, first_failure->second);
  }
  co_await store_source_status(*state, std::move(write));
  co_return co_await load_source(*state, probed.id);
}

}  // namespace qm::api::sources
