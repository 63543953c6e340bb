/*
 * Probes a server round by round and turns the answers into reports. watch() is one coroutine
 * loop: sleep, probe, classify, then adjust counters that are local to it, so watches share no
 * counts. The durations in the reasons are rounds times the interval, without the time the probes
 * took.
 */
#include "core/supervisor/health_monitor.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "core/supervisor/server_controller.h"
#include "core/supervisor/server_probe.h"

namespace qm::desktop {
using namespace std::chrono_literals;

namespace {

constexpr auto kMonitorProbe = 5s;

std::string wholeSeconds(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(seconds));
  return buf;
}

// Six rounds of 0.75 s make 4.5, shown as 5, where the format alone would give 4.
std::string rounded(double seconds) {
  char buf[64];
  // Halves away from zero, as std::round does.
  std::snprintf(buf, sizeof buf, "%.0f", std::round(seconds));
  return buf;
}

}  // namespace

Task<void> HealthMonitor::watch(std::int64_t port, double interval, Reports reports) const {
  int notReady = 0;
  int misses = 0;
  std::optional<ServerHealth> lastNotReady;
  const auto reasonNotReady = [&] {
    std::string detail = "no answer";
    if (lastNotReady) {
      if (auto r = lastNotReady->degradedReason()) detail = *r;
      if (lastNotReady->oldestCommandSecs && *lastNotReady->oldestCommandSecs >= 1) {
        detail += "; oldest git/ssh command running " +
                  wholeSeconds(*lastNotReady->oldestCommandSecs) + "s";
      }
    }
    return "server not ready for " + rounded(notReady * interval) + "s (" + detail + ")";
  };
  for (;;) {
    co_await sleep(secondsToDuration(interval));
    // Asked after the sleep, so a watch cancelled meanwhile ends without another probe.
    const bool stopAsked = co_await cancelled();
    if (stopAsked) co_return;
    const auto answer = co_await probe_.health(port, kMonitorProbe);
    if (!answer) co_return;
    const ServerProbe::Found found = ServerProbe::classify(*answer);
    if (found.kind == ServerProbe::Found::Kind::veldmark) {
      const ServerHealth& h = *found.health;
      if (h.ready == false) {
        ++notReady;
        lastNotReady = h;
      } else {
        notReady = 0;
      }
      reports.answered(h);
      misses = 0;
      // When stuck() answers false the count stays, so the next not-ready round reports again: 30s
      // after six rounds of 5 s, then 35s.
      if (notReady >= kNotReadyLimit && reports.stuck(reasonNotReady())) co_return;
      continue;
    }
    // These misses share the not-ready count, so five not-ready replies and one miss also reach
    // six.
    if (misses < kMissLimit - 1) {
      ++misses;
      ++notReady;
      if (notReady >= kNotReadyLimit && reports.stuck(reasonNotReady())) co_return;
      continue;
    }
    reports.silent("server unresponsive for " + rounded(kMissLimit * interval) + "s");
    co_return;
  }
}

}  // namespace qm::desktop
