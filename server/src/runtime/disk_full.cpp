/*
 * Keeps the full places in one mutex-guarded set and mirrors whether it is empty in an atomic
 * flag, so successful writes skip the lock while nothing is noted.
 */
#include "runtime/disk_full.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

namespace qm::runtime {

namespace {

std::mutex g_mu;
std::set<std::string> g_places;  // under g_mu
std::atomic<bool> g_any{false};  // !g_places.empty(), read without the lock

}  // namespace

bool is_out_of_space_errno(int err) { return err == ENOSPC || err == EDQUOT; }

bool note_disk_full(const std::string& place) {
  std::lock_guard lock(g_mu);
  const bool added = g_places.insert(place).second;
  g_any.store(true, std::memory_order_relaxed);
  return added;
}

void note_write_succeeded(const std::string& place) {
  // A stale false here only leaves the place noted until its next successful write.
  if (!g_any.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_mu);
  g_places.erase(place);
  // Recomputed under the lock: with two places noted, erasing one leaves the flag true.
  g_any.store(!g_places.empty(), std::memory_order_relaxed);
}

bool any_disk_full() { return g_any.load(std::memory_order_relaxed); }

std::vector<std::string> disk_full_places() {
  std::lock_guard lock(g_mu);
  return {g_places.begin(), g_places.end()};
}

}  // namespace qm::runtime
