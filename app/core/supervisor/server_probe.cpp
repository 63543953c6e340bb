/*
 * Sorts what answers on the server port into free, one of our servers or something else, and
 * decides from process facts whether a server was left behind. The port wait loops over a health
 * request, its classification and a pause. The orphan check starts with the reported health, which
 * costs nothing, and only then asks the process inspector; a name, parent or environment value it
 * cannot supply counts against an orphan.
 */
#include "core/supervisor/server_probe.h"

#include <limits>
#include <string>

#include "base/decimal.h"
#include "base/whitespace.h"

namespace qm::desktop {
using namespace std::chrono_literals;

namespace {

constexpr auto kPortFreeProbe = 500ms;
constexpr auto kPortFreeEvery = 200ms;

// A process id the supervisor may signal as an orphan: not the app's group
// (0), not every process (-1), not init, not the app, within pid_t.
bool signallable(std::int64_t pid, pid_t own) {
  // The upper bound keeps the later cast to pid_t lossless: with a 32-bit pid_t, 4294967297 would
  // otherwise become 1.
  return pid > 1 && pid <= std::numeric_limits<pid_t>::max() && pid != own;
}

}  // namespace

ServerProbe::ServerProbe(std::shared_ptr<Executor> executor, std::shared_ptr<Prober> prober,
                         std::shared_ptr<ProcessInspector> inspector, pid_t ownPid)
    : executor_(std::move(executor)),
      prober_(std::move(prober)),
      inspector_(std::move(inspector)),
      ownPid_(ownPid) {}

ServerProbe::Found ServerProbe::classify(const HttpOutcome& outcome) {
  switch (outcome.kind) {
    case HttpOutcome::Kind::closed:
      return {Found::Kind::free, std::nullopt};
    // A failed request is not proof of a free port, so a wait for the port goes on after it.
    case HttpOutcome::Kind::failed:
      return {Found::Kind::other, std::nullopt};
    case HttpOutcome::Kind::reply:
      break;
  }
  if (outcome.status != 200) return {Found::Kind::other, std::nullopt};
  auto health = ServerHealth::decode(outcome.body);
  if (!health || !health->ok) return {Found::Kind::other, std::nullopt};
  return {Found::Kind::veldmark, std::move(health)};
}

CallbackAwaiter<HttpOutcome> ServerProbe::health(std::int64_t port,
                                                 std::chrono::nanoseconds timeout) const {
  auto prober = prober_;
  return callback<HttpOutcome>([prober, port, timeout](Completion<HttpOutcome> done) {
    prober->get(port, "/api/health", timeout, Prober::kHealthBodyLimit,
                [done](HttpOutcome o) { done(std::move(o)); });
  });
}

Task<bool> ServerProbe::waitForPortToFree(std::int64_t port,
                                          std::chrono::nanoseconds limit) const {
  const SteadyTime deadline = executor_->now() + limit;
  // The limit is tested only before a probe, so the last round may overrun it by a probe and a
  // pause, about 700 ms. A zero limit gives false without asking.
  while (executor_->now() < deadline) {
    const auto answer = co_await health(port, kPortFreeProbe);
    // Cancelled: end here; the caller leaves the phase to whoever stopped it.
    const bool stop = co_await cancelled();
    if (stop || !answer) co_return false;
    if (classify(*answer).kind == Found::Kind::free) co_return true;
    co_await sleep(kPortFreeEvery);
  }
  co_return false;
}

bool ServerProbe::isServerName(std::string_view name) {
  return name == "quillmere-server" || name == "hollowtide-server" || name == "veld-mark-server";
}

bool ServerProbe::isOrphan(const ServerHealth& health) const {
  return health.runtime == "native" && health.pid && signallable(*health.pid, ownPid_) &&
         isOrphanedServer(static_cast<pid_t>(*health.pid));
}

bool ServerProbe::isOrphanedServer(pid_t pid) const {
  const auto name = inspector_->executableName(pid);
  if (!name || !isServerName(*name)) return false;
  const auto parent = inspector_->parentPid(pid);
  if (!parent) return false;
  if (*parent == 1) return true;
  const auto startedBy = inspector_->environmentValue(pid, "VELDMARK_PARENT_PID");
  if (!startedBy) return false;
  // Read as the server reads it; a value it cannot read names no parent at all.
  const auto named = base::parse_decimal<std::uint32_t>(base::trim_unicode_whitespace(*startedBy));
  // With parent 950, a recorded "4120" means the starter is gone and 950 adopted the server; a
  // recorded "950" means it is still attended. Comparing as 64-bit keeps large values from
  // wrapping into a match.
  return !named || static_cast<std::int64_t>(*named) != *parent;
}

}  // namespace qm::desktop
