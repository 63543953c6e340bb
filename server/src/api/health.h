#pragma once
// GET /api/health: the server's liveness and diagnostics reply. Always 200 with
// one JSON object whose keys are in ascending byte order; unwellness is data
// inside it ("ready", "degraded"), never a status, because the app that
// supervises the server reads a failed or slow answer as a dead server. The
// reply waits at most 1.5 s for the database probe.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"
#include "http/http_types.h"
#include "http/router.h"
#include "os/running_commands.h"
#include "store/main_db.h"

namespace qm::api {

// The probe's time limit and the age beyond which a running child counts as stuck.
inline constexpr std::chrono::milliseconds kProbeLimit{1500};
inline constexpr std::chrono::seconds kLongCommand{150};

// The blocking job of the probe: a pooled connection of the main database and
// "SELECT 1" with its one row. Throws on any failure.
void db_probe(const store::MainDb& db);

// The age of the oldest entry at `now` (an entry started after `now` is age 0);
// none for an empty list.
std::optional<std::chrono::steady_clock::duration> oldest_command_age(
    const std::vector<os::RunningCommand>& commands, std::chrono::steady_clock::time_point now);

// The "degraded" reasons, in their order: the readiness reason when the probe
// failed, then the long-command reason when the oldest child is older than 150 s.
std::vector<std::string> degraded_reasons(
    bool ready, std::optional<std::chrono::steady_clock::duration> oldest);

// The reason listed after those above from the moment damage is met in the
// index database until a rebuild has replaced the file.
inline constexpr std::string_view kIndexDamagedReason =
    "the code index is damaged and is being rebuilt";

// What the reply reports besides the shared state.
struct HealthFacts {
  bool ready = false;
  std::optional<std::chrono::steady_clock::duration> oldest_command;
  std::uint64_t blocking_inflight = 0;
  std::uint64_t pid = 0;
  // Places whose last write failed for lack of disk space (runtime/disk_full.h).
  std::vector<std::string> disk_full;
};

// The degraded reason of one such place, listed after the reasons above.
std::string disk_full_reason(const std::string& place);

// The reply object's text: a free JSON value, its keys in byte order, written
// straight into the reply buffer.
std::string health_body(const state::AppState& state, const HealthFacts& facts);

// Whether the database answers: true only when a probe succeeded within
// `limit` of its start. Health requests come in bursts (several pages, the
// app, agents), and each probe is a hand-over to the blocking pool and back, so
// probes are shared: a request that comes while a probe of the same database
// runs waits for that one (never longer than `limit` from the probe's start),
// and one that comes within `reuse` of a probe's success takes that success. A
// probe still running at its deadline is left to finish on its own; the next
// request starts another.
inline constexpr std::chrono::milliseconds kProbeReuse{100};
boost::asio::awaitable<bool> probe_ready(store::MainDb db, std::chrono::steady_clock::duration limit,
                                         std::chrono::steady_clock::duration reuse = kProbeReuse);

// What probe_ready has done so far in this process (tests): the calls that
// have made their choice, and the probes they started.
struct ProbeCounts {
  std::uint64_t calls = 0;
  std::uint64_t started = 0;
};
ProbeCounts probe_counts();

// The handler.
boost::asio::awaitable<http::HttpResponse> health(std::shared_ptr<state::AppState> state);

// Mounts GET /api/health.
void health_routes(http::Router& router, std::shared_ptr<state::AppState> state);

}  // namespace qm::api
