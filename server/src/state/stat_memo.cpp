#include "state/stat_memo.h"

#include <algorithm>

namespace qm::state {
namespace {

using namespace std::chrono_literals;

// Also the longest a generation-bound entry is trusted: the index may skip a
// file, and the badge must still follow it within this time.
constexpr StatMemo::Clock::duration kMaxTtl = 120s;

}  // namespace

std::optional<git::WorkingStat> StatMemo::lookup(const std::string& worktree,
                                                 std::optional<std::uint64_t> index_generation,
                                                 const std::string& head,
                                                 Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(worktree);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.head != head) return std::nullopt;
  // A time taken after `now` (a caller's clock read earlier) counts as age zero.
  const auto age = now > e.taken_at ? now - e.taken_at : Clock::duration::zero();
  if (e.index_generation) {
    if (e.index_generation != index_generation || age >= kMaxTtl) return std::nullopt;
    return e.stat;
  }
  if (age >= e.ttl) return std::nullopt;
  return e.stat;
}

void StatMemo::store(const std::string& worktree, std::string head,
                     std::optional<std::uint64_t> index_generation, git::WorkingStat stat,
                     Clock::duration ttl, Clock::time_point taken_at) {
  Entry entry{std::move(head), index_generation, stat, taken_at, ttl};
  std::lock_guard lock(mu_);
  auto it = entries_.find(worktree);
  if (it != entries_.end() && it->second.head == entry.head && it->second.stat == entry.stat)
    entry.ttl = std::min(2 * it->second.ttl, kMaxTtl);
  entries_.insert_or_assign(worktree, std::move(entry));
}

void StatMemo::forget(const std::string& worktree) {
  std::lock_guard lock(mu_);
  entries_.erase(worktree);
}

}  // namespace qm::state
