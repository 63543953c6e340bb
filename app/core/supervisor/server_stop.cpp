/*
 * Ends a server child by polling or by a timer. Each path tests running() again right before
 * SIGKILL, so a child seen to have ended in time is not killed.
 */
#include "core/supervisor/server_stop.h"

#include <signal.h>

#include <thread>

namespace qm::desktop {

Task<void> ServerStop::awaitEnd(std::shared_ptr<ChildProcess> child) const {
  const SteadyTime deadline = executor_->now() + kWait;
  while (child->running() && executor_->now() < deadline) co_await sleep(kStep);
  if (child->running()) child->signal(SIGKILL);
}

void ServerStop::endOnThread(std::shared_ptr<ChildProcess> child, std::function<void()> done) {
  child->signal(SIGTERM);
  // The detached thread owns the child and the callback and uses neither the executor nor a
  // ServerStop object.
  std::thread([child = std::move(child), done = std::move(done)] {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (child->running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kStep);
    }
    if (child->running()) child->signal(SIGKILL);
    done();
  }).detach();
}

void ServerStop::endGently(const std::shared_ptr<ChildProcess>& child) const {
  child->signal(SIGTERM);
  executor_->postAfter(kWait, [child] {
    if (child->running()) child->signal(SIGKILL);
  });
}

}  // namespace qm::desktop
