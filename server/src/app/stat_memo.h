#pragma once
// app::StatMemo: the working-tree statistics already computed for each
// worktree of a repository, so a listing that shows them does not rerun git
// for a worktree nothing happened in.
//
// An entry stored with an index generation is valid exactly while the
// generation matches; one stored without is valid for less than its time to
// live. Both need the same HEAD. Safe to use from any thread: one mutex, held
// only for the map work.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "git/worktree_stats.h"

namespace qm::app {

class StatMemo {
 public:
  using Clock = std::chrono::steady_clock;

  // The statistics stored for `worktree` when still valid for `index_generation`
  // and `head` at `now`; otherwise nothing.
  std::optional<git::WorkingStat> lookup(const std::string& worktree,
                                         std::optional<std::uint64_t> index_generation,
                                         const std::string& head,
                                         Clock::time_point now = Clock::now()) const;

  // Stores the statistics computed for `worktree` at `head`, replacing earlier ones.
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

}  // namespace qm::app
