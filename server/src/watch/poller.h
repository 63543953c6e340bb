#pragma once
// The git poller of one watched repository: it samples the checkout's
// in-progress operation and refs, keeps the RepoState's refs snapshot and
// default branch current, and tells open pages through `events`:
// "git_operation" when an operation starts, changes or ends, and "changed"
// with the refs that moved (then it also kicks the indexer).
//
// With a file watcher (events_active) it samples when the watcher wakes it
// (git_wake, plus 40 ms to let git finish) and at least every 3 seconds;
// without one, every Config::poll_interval but never faster than every 100 ms.
// Those periods run on a grid shared by all pollers (next_tick).
// Each sample is one blocking job whose git runs count as bulk work; a sample
// re-reads only the refs folders and files whose stamps moved (see
// git/refs_cache.h). A pass that no wake-up started, after a sample that read
// a plain repository's refs from its files with no operation in progress,
// first asks the refs cache whether any stamp moved: a few stats on the
// poller's own thread. Only when one did does it hand a sample to the
// blocking pool, so a repository at rest costs no thread hand-off per pass.
// The default branch is guessed from the sampled files when they can tell
// (git::default_branch_from_refs), by git otherwise.
//
// An operation's end is judged against the last operation that was not an
// index lock, so merge, lock, none still ends the merge (and names "HEAD");
// lock, none alone names nothing. A failed sample waits the fixed period
// (never less than 100 ms) and logs "could not sample Git operation".
//
// One poller task per repository, started and aborted by its supervisor; it
// never ends by itself. Aborting it at any wait is safe.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "git/operations.h"
#include "git/refs.h"

namespace qm {
struct Config;
}
namespace qm::git {
class RefsCache;
}
namespace qm::state {
struct AppState;
class RepoState;
}  // namespace qm::state

namespace qm::watch::poller {

// Waits with a watcher: the safety net, and the settle after a git wake-up.
inline constexpr std::chrono::milliseconds kEventsSafetyPeriod{3000};
inline constexpr std::chrono::milliseconds kWakeSettle{40};
// The shortest wait without a watcher, also after a failed sample.
inline constexpr std::chrono::milliseconds kMinPollPeriod{100};

struct Sample {
  // None when nothing is in progress or there is no git directory.
  std::optional<git::GitOperation> operation;
  // Null while an operation is in progress, when the checkout has no ".git"
  // entry (git would find an enclosing repository), or when the refs could
  // not be read.
  std::shared_ptr<const git::RefsSnapshot> refs;
  // The refs are the very snapshot this poller's previous sample gave.
  bool refs_unchanged = false;
  // The refs came from the cache's reading of a plain repository's files (no
  // linked worktree, no git fallback) and no operation was in progress, so the
  // next pass may ask the cache's stamps instead of sampling.
  bool stamps_suffice = false;
  // The default branch as the files tell it (git::default_branch_from_refs),
  // when the refs moved and no override is set; nothing sends the poller to git.
  std::optional<std::string> default_guess;
};

boost::asio::awaitable<void> poll_repo(std::shared_ptr<state::AppState> state,
                                       std::shared_ptr<state::RepoState> repo);

// One sample (a blocking job): the in-progress operation and, when there is
// none, the refs, read through `cache` (forced to a full read when the
// watcher saw something under refs/). Runs its git work as bulk work.
Sample sample_refs_job(const state::RepoState& repo, const Config& config, git::RefsCache& cache);

// What the passes of one poller did, for a test to read.
struct PollCounts {
  std::atomic<std::size_t> passes{0};       // every pass of the loop
  std::atomic<std::size_t> sample_jobs{0};  // passes that handed a sample to the pool
};

// The waits with a watcher; a test lengthens the safety net to show that a
// change arrived through the watcher and not through it, and may count passes.
struct PollTimings {
  std::chrono::milliseconds events_safety = kEventsSafetyPeriod;
  std::chrono::milliseconds wake_settle = kWakeSettle;
  std::shared_ptr<PollCounts> counts;
};
boost::asio::awaitable<void> poll_repo(std::shared_ptr<state::AppState> state,
                                       std::shared_ptr<state::RepoState> repo, PollTimings timings);

// The end of a wait of `period` on the grid that starts at `anchor`: the
// first grid instant after `now`. The poller's waits (the period without a
// watcher, the safety net with one) end there, on one grid per process, so
// that all repositories at rest wake together: one timer expiry per period
// instead of one per repository. Two samples start a period apart; the wait
// after a sample is the period less the sample's own time, and the first
// safety-net wait after a wake-up may be shorter than the period.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point anchor,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::milliseconds period);

// The wait between two samples without a watcher, and after a failed sample:
// the configured period, never less than kMinPollPeriod.
std::chrono::milliseconds fixed_period(std::chrono::milliseconds configured);

}  // namespace qm::watch::poller
