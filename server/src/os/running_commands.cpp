/*
 * Keeps the registered commands in one mutex-guarded list, with ids drawn from an atomic counter.
 */
#include "os/running_commands.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qm::os {

namespace {

std::atomic<std::uint64_t> next_id{0};

struct Registry {
  std::mutex mu;
  std::vector<RunningCommand> entries;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: detached threads may outlive main
  return *r;
}

}  // namespace

std::uint64_t register_running() {
  // Relaxed order is enough: the counter only has to give distinct ids, and the mutex guards the
  // list.
  const std::uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.entries.push_back({id, now});
  return id;
}

void unregister_running(std::uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.entries, [id](const RunningCommand& e) { return e.id == id; });
}

std::vector<RunningCommand> running_commands() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The copy is made before the lock is released, so callers can walk it freely.
  return r.entries;
}

}  // namespace qm::os
