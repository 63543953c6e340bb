#pragma once
// The supervisor of one watched repository. It opens the repository on the
// blocking pool, publishes whether it is starting, ready or unavailable (and
// why), announcing each change with "repos_changed", runs the git poller and
// the indexer while it is ready and restarts them after failures with growing
// delays, probes the checkout every 30 s, and after the checkout vanished
// tries to open it again every 30 s or as soon as `retry` is signalled.
//
// The supervisor is one task, spawned by start_watching; it never ends on its
// own and stops only when aborted, which drops its poller and indexer. Its
// opening and probe jobs run on the blocking pool outside any request: no
// cancel flag, not counted as request work. An aborted supervisor leaves such
// a job running; the job owns what it touches and its result is dropped.
//
// Every opening first runs the probe, with its time limit and in-flight flag,
// so a checkout on a hung mount reads "{path} is not responding" instead of
// "starting" for ever, at most one probe job per repository ever blocks a
// thread, and a checkout that now leads out of its source's folder is never
// opened. The opening's own steps have no time limit.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "watch/background_task_kind.h"
#include "watch/supervisor_seams.h"

namespace qm::watch {

// "no git repository at {path} — moved, deleted, or on a drive that is not connected"
std::string no_git_repository_reason(const std::filesystem::path& path);
// "{path} is not responding"
std::string not_responding_reason(const std::filesystem::path& path);
inline constexpr std::string_view kOpeningFailedReason =
    "opening the repository failed; see the server log";

// The supervisor's whole life, with the seams in force when it starts.
boost::asio::awaitable<void> supervise_repo(std::shared_ptr<state::AppState> state,
                                            std::shared_ptr<state::RepoState> repo);

// The opening (a blocking job): the ".git" check, the default branch (unless
// overridden), the first refs sample, the index state row and generation, and
// the file watcher when file events are on. Nothing on success, else the
// reason. Only the ".git" check can fail it; the other steps skip what fails.
std::optional<std::string> open_repo_job(const std::shared_ptr<state::AppState>& state,
                                         const std::shared_ptr<state::RepoState>& repo);

// The reachability check: nothing when the checkout's ".git" is there and the
// checkout still lies inside its source's folder, else the reason (the latter
// from repos::checkout_outside_source: a folder replaced by a link to a
// repository elsewhere is not served from there). Sets `in_flight` and starts
// the probe job, waiting for it at most the seams' probe limit; when an earlier
// job still runs (the flag was set) it answers "not responding" at once and
// starts none. A job that fails counts as reachable.
boost::asio::awaitable<std::optional<std::string>> probe_repo(
    const state::AppState& state, const state::RepoState& repo,
    const std::shared_ptr<std::atomic<bool>>& in_flight, const SupervisorSeams& seams);

// What a probe job found: whether `check` saw the ".git", and, when it did,
// why the checkout no longer lies inside its source's folder.
struct ProbeFinding {
  bool present = true;
  std::optional<std::string> outside_source;
};

// The probe job (blocking): `check` of the checkout, then, when it answers
// true, `outside_source`; clears `in_flight` at the end, also when either throws.
ProbeFinding probe_repo_job(const std::filesystem::path& path, std::atomic<bool>& in_flight,
                            const std::function<bool(const std::filesystem::path&)>& check,
                            const std::function<std::optional<std::string>()>& outside_source);

// One supervised task: waits the restart delay of `attempt` (none for 0), then
// runs the poller or the indexer. Its panic escapes to the task set, which
// reports it with the task's attempt and kind.
boost::asio::awaitable<void> task_future(std::shared_ptr<state::AppState> state,
                                         std::shared_ptr<state::RepoState> repo,
                                         BackgroundTaskKind kind, std::uint32_t attempt,
                                         std::shared_ptr<const SupervisorSeams> seams);

// The pause between two openings: ends after `period` or when `retry` is
// signalled; a signal given while nobody waited ends it at once.
boost::asio::awaitable<void> wait_retry(state::RepoState& repo,
                                        std::chrono::steady_clock::duration period);

}  // namespace qm::watch
