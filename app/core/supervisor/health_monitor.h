#pragma once
// HealthMonitor: the periodic health probe of a server that runs. Every
// interval (VELDMARK_APP_HEALTH_INTERVAL in a test run, else 5 s) it asks
// /api/health within 5 s. Each reply of ours is reported. A round whose reply
// says "not ready", and each of the first two misses in a row, adds to the
// not-ready count, which a ready reply clears; at six the server counts as
// stuck. A third miss in a row counts it as silent, and the monitor ends.
//
// It decides nothing about the process: the supervisor answers whether it
// replaces a stuck server (and the monitor then ends), and what a silent one
// means (a server of its own is killed, another one has failed). So the
// counting can be driven on its own on a virtual clock.
//
// Main executor's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/runtime/executor.h"
#include "core/runtime/task.h"
#include "core/supervisor/server_phase.h"

namespace qm::desktop {

class ServerProbe;

class HealthMonitor {
 public:
  struct Reports {
    // Every reply of ours.
    std::function<void(const ServerHealth&)> answered;
    // The not-ready count reached its limit; `reason` says for how long and
    // why. True when the server is being replaced: the monitor ends.
    std::function<bool(const std::string& reason)> stuck;
    // The third miss in a row; `reason` says for how long. The monitor ends.
    std::function<void(const std::string& reason)> silent;
  };

  // `probe` must outlive every watch.
  explicit HealthMonitor(const ServerProbe& probe) : probe_(probe) {}

  // Watches the server on `port` every `interval` seconds until a report ends
  // it or the task is cancelled.
  Task<void> watch(std::int64_t port, double interval, Reports reports) const;

  static constexpr int kNotReadyLimit = 6;
  static constexpr int kMissLimit = 3;

 private:
  const ServerProbe& probe_;
};

}  // namespace qm::desktop
