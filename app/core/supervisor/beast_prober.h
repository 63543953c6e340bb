#pragma once
// BeastProber: the real Prober, an HTTP/1.1 client on one worker thread of its
// own. Each request opens a fresh connection ("Connection: close"): probes are
// seconds apart, and a kept connection would hide a server that stopped
// accepting. Requests may be started from any thread; completions run on the
// worker thread. Destroying it stops the worker; requests still open then are
// dropped without an outcome.
#include <memory>

#include "core/supervisor/prober.h"

namespace qm::desktop {

class BeastProber final : public Prober {
 public:
  BeastProber();
  ~BeastProber() override;
  BeastProber(const BeastProber&) = delete;
  BeastProber& operator=(const BeastProber&) = delete;

  void get(std::int64_t port, std::string target, std::chrono::nanoseconds timeout,
           std::size_t bodyLimit, std::function<void(HttpOutcome)> done) override;

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace qm::desktop
