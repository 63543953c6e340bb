#pragma once
// state::StatMemo: the working-tree statistics already computed for each
// worktree of a repository, so a listing that shows them does not rerun git
// for a worktree nothing happened in.
//
// An entry stored with an index generation is valid while the generation
// matches, for at most 120 seconds; one stored without is valid for less than
// its time to live. Both need the same HEAD. The time to live doubles, up to 120
// seconds, each time a computation finds what the entry it replaces held;
// so a worktree where nothing happens is recomputed every 10, 20, 40, 80, then
// 120 seconds. Safe to use from any thread: one mutex, held only for the map work.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "git/worktree_stats.h"

namespace qm::state {

class StatMemo {
 public:
  using Clock = std::chrono::steady_clock;

  // The statistics stored for `worktree` when still valid for `index_generation`
  // and `head` at `now`; otherwise nothing.
  std::optional<git::WorkingStat> lookup(const std::string& worktree,
                                         std::optional<std::uint64_t> index_generation,
                                         const std::string& head,
                                         Clock::time_point now = Clock::now()) const;

  // Stores the statistics computed for `worktree` at `head`, replacing earlier
  // ones. Its time to live is twice the replaced entry's (at most 120 s)
  // when that entry had the same head and statistics, else `ttl`.
  void store(const std::string& worktree, std::string head,
             std::optional<std::uint64_t> index_generation, git::WorkingStat stat,
             Clock::duration ttl, Clock::time_point taken_at = Clock::now());

  // Drops the worktree's statistics, so the next request recomputes them
  // (called when that worktree's snapshot was recomputed).
  void forget(const std::string& worktree);

 private:
  struct Entry {
    std::string head;
    std::optional<std::uint64_t> index_generation;
    git::WorkingStat stat;
    Clock::time_point taken_at;
    Clock::duration ttl;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace qm::state
