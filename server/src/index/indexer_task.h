#pragma once
// The indexer of one watched repository: the background task of kind
// "indexer" that its supervisor starts and restarts. It decides when the
// repository's index passes run and of which kind, runs them one at a time on
// the blocking pool, stores the generation of every pass that did work in the
// RepoState and announces it with "indexed", and backs off after failures.
//
// With indexing switched off it logs "indexing disabled" and ends (the
// supervisor does not restart a task that ended). Otherwise its first pass is
// full; then, while file events are live, it settles 250 ms after a batch and
// runs a focused pass over it, with a full reconciling pass after the
// reconcile interval; without file events it polls with full passes, waiting
// the last pass's duration times the back-off factor, clamped to the interval
// bounds, or less when kicked. A rebuilt index database brings a full pass at
// once. A failed pass is followed by a full one after 2, 4, 8 ... 60 s.
//
// The task is stopped only by its owner. A pass already running then runs to
// its end on the blocking pool and its outcome is dropped. `index_live` of the
// RepoState is true from the end of a full pass that walked the checkout until
// the task stops.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "index/index_pass.h"

namespace qm::index {

// The task's waits, named for the seams.
enum class IndexerDelay {
  Backoff,     // after a failed pass
  ContentGap,  // between passes while content work remains (50 ms)
  Settle,      // after a file-event or kick wake-up (250 ms)
  PollWait,    // between passes without file events
  Reconcile,   // longest quiet time with file events
};

// What tests replace: the clock, the sleeps, and a hook before each pass.
struct IndexerSeams {
  std::function<std::chrono::steady_clock::time_point()> now;
  // A wait of that length; it must end when cancelled (it takes part in
  // first-of waits).
  std::function<boost::asio::awaitable<void>(IndexerDelay, std::chrono::milliseconds)> sleep;
  // Runs on the pass's blocking job first; an outcome given back is taken in
  // place of the pass (a failed one, say). Null in production.
  std::function<std::optional<IndexPassOutcome>(const IndexPassMode&)> before_pass;

  static IndexerSeams production();
};

boost::asio::awaitable<void> indexer_task(std::shared_ptr<state::AppState> state,
                                          std::shared_ptr<state::RepoState> repo);

boost::asio::awaitable<void> run_indexer(std::shared_ptr<state::AppState> state,
                                         std::shared_ptr<state::RepoState> repo, IndexerSeams seams);

// The polling wait after a pass that took `elapsed`: elapsed × factor
// (saturating), clamped to [min_wait, max_wait].
std::chrono::milliseconds poll_wait(std::chrono::milliseconds elapsed, std::uint32_t factor,
                                    std::chrono::milliseconds min_wait,
                                    std::chrono::milliseconds max_wait);

// min(2^min(failures, 6), 60) seconds.
std::chrono::seconds failure_backoff(std::uint32_t failures);

}  // namespace qm::index
