#pragma once
// Keeping an SSH source current: the probe (is the host reachable, are we let
// in, is the root there) and the refresh (probe, then bring every watched
// repository's copy up to date and make its watch pick the copy up).
//
// Host trouble is never an error here: it is stored on the source row (status,
// stale, last error) and the row as stored is the result. Only storage
// failures (and a row that vanished) throw their ApiError. Every remote and
// database step is one blocking job through run_blocking, one after another,
// so an abandoned request stops at the step it was in and keeps what was
// stored before.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "state/app_state.h"
#include "store/rows.h"

namespace qm::api::sources {

// Runs probe_job and stores its outcome (each store sends "repos_changed"): a
// failure's status, stale, its message, last contact kept; or "online", no
// error, contact now, and as stale the source's own flag when `keep_stale`,
// else false. Gives the row read again.
boost::asio::awaitable<store::Source> probe_source(const state::AppState& state, store::Source source,
                                                bool keep_stale);

// Probes (keep_stale); a source not online after it is the result as it is.
// Then syncs each watched repository in turn, all of them even after a
// failure. A synced repository that is watched gets a new file watcher over
// the new tree (the old one watched the tree the swap set aside), a full
// rescan, its index kick and its supervisor's retry; one that is not watched
// is watched, when its row is still active. Stores the first failure (stale),
// or "online", not stale, contact now, and gives the row read again.
boost::asio::awaitable<store::Source> refresh_source(std::shared_ptr<state::AppState> state,
                                                  store::Source source);

}  // namespace qm::api::sources
