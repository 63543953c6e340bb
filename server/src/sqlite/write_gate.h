#pragma once
// WriteGate: the order in which this process's connections to one database
// file take its write lock. SQLite lets waiting writers poll with growing
// sleeps, so under a steady stream of writes a waiter can keep missing the
// moment the lock is free and fail with SQLITE_BUSY after its time-out while
// the database is only busy with this process's own short writes. Writers of
// one process queue here first, in arrival order; SQLite's busy wait then only
// covers other processes.
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace qm::sqlite {

class Connection;

class WriteGate {
 public:
  // The gate of the file `conn` has open, one per file for the life of the
  // process; none for a database in memory or in a temporary file, which no
  // other connection can share.
  static WriteGate* of(Connection& conn);

  // Waits, in arrival order, until the gate is free; false when `patience`
  // ran out first (the caller then reports the database as busy).
  bool enter(std::chrono::milliseconds patience);
  void leave();
  // Writers waiting behind the one inside.
  std::size_t queued();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  bool held_ = false;
  std::uint64_t next_ticket_ = 0;
  // Tickets of the writers waiting, oldest first; the gate passes to the front.
  std::deque<std::uint64_t> waiting_;
  std::uint64_t granted_ = UINT64_MAX;
};

}  // namespace qm::sqlite
