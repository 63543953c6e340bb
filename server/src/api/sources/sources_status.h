#pragma once
// What the server last learned about an SSH source, kept on its row: the probe
// that asks the host, and the status writes every source operation ends with.
//
// A status write sets five values at once (source, status, stale, last error,
// and whether the host was reached, which stamps last_connected_at); who writes
// which values is the caller's table. Every stored status is announced with
// "repos_changed", because the source list is part of the repository list.
//
// Jobs (`*_job`) run on a blocking job (run_blocking) and take their own pooled
// connection; storage failures pass through as thrown and become the busy or
// internal reply through run_blocking's error mapping.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "state/app_state.h"
#include "base/source_status.h"
#include "git/remote_failure.h"
#include "store/main_db.h"
#include "store/rows.h"

namespace qm::api::sources {

struct StatusWrite {
  std::int64_t source_id = 0;
  SourceStatus status = SourceStatus::unknown;
  bool stale = false;
  std::optional<std::string> last_error;
  bool connected = false;  // the host was reached: last_connected_at becomes now
};

// Whether the host lets us in and the root is a folder there: "test -d {root}"
// over ssh (60 s). Nothing on success; ssh's own failures unchanged; a non-zero
// exit classified for the step "SSH probe" (a missing root: "SSH probe failed
// with exit status: 1", offline).
std::optional<git::SourceFailure> probe_job(const store::Source& source);

// The write as one statement (store::source_set_status); an unknown id changes nothing.
void store_status_job(const store::MainDb& db, const StatusWrite& write);
// "online", `stale`, no error, connected.
void record_source_online_job(const store::MainDb& db, std::int64_t source_id, bool stale);
// The failure's status, stale, its message, not connected.
void record_source_failure_job(const store::MainDb& db, std::int64_t source_id,
                               const git::SourceFailure& failure);

// What a failed sync of the repository at `rel_path` stores. A failure of that
// repository alone (refused by the host, no checkout there, a copy that would
// leave the cache) says nothing of the source: while the host still answers a
// probe the source stays online, stale, with the error naming the repository.
// The failure is the source's when the host no longer answers, or when it
// refused the login or its key.
boost::asio::awaitable<StatusWrite> sync_failure_status(const store::Source& source,
                                                        const std::string& rel_path,
                                                        const git::SourceFailure& failure);

// store_status_job as a blocking job, then "repos_changed" on the events
// channel; a failed write throws its ApiError and sends nothing.
boost::asio::awaitable<void> store_source_status(const state::AppState& state, StatusWrite write);

}  // namespace qm::api::sources
