#pragma once
// GroupCommit: small write transactions of concurrent callers on one database
// share one "BEGIN IMMEDIATE" … "COMMIT", and so one sync of the log to disk.
// With synchronous=FULL every commit waits for the disk, and a write lock that
// is taken by turns makes each waiter sleep in the busy handler; a group pays
// for both once.
//
// The first caller to find no group running leads: it takes every write queued
// by then, runs each in its own savepoint on its own connection, commits once
// and hands every caller its result. Writes announced beforehand (Intent: a
// claim whose ticket was picked) are on their way; the leader waits for them
// a moment (at most kJoinWait) before it begins, so they share its sync
// rather than each wait for the next. A write with none announced begins at
// once. Callers that arrive while a group runs
// wait, and the first of them leads the next group. A caller returns only
// after the commit that holds its write, so nothing is acknowledged before it
// is on disk.
//
// A write's exception rolls back its own savepoint and comes back to its own
// caller; the others of the group still commit. A failed BEGIN or COMMIT (busy,
// I/O) comes back to every caller of the group, none of whose writes stays.
//
// A write runs on the leader's thread with the leader's connection: it must use
// only the connection it is given and touch no state of its caller's thread.
// There is one group per database file (for_database), since what it shares
// is that file's write lock and sync. The group's size is bounded by the
// callers, each of which holds a pooled connection. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sqlite/connection.h"

namespace qm::sqlite {

class GroupCommit {
 public:
  // The longest a leader waits for announced writes to join its group: a
  // fraction of a sync to disk, which is what joining saves.
  static constexpr std::chrono::microseconds kJoinWait{1000};

  explicit GroupCommit(std::chrono::microseconds join_wait = kJoinWait) : join_wait_(join_wait) {}

  // The group of the file `conn` has open as its main database; made at the
  // first call for that file and kept for the life of the process.
  static GroupCommit& for_database(Connection& conn);

  // Runs `write(connection)` in a group and gives its result once committed.
  // `key` names what the write is about (a row's id) while it waits or runs;
  // see pending().
  template <class F, class R = std::invoke_result_t<F&, Connection&>>
  R run(Connection& conn, F write, std::string key = {}) {
    if constexpr (std::is_void_v<R>) {
      run_erased(conn, [&write](Connection& c) { write(c); }, std::move(key));
    } else {
      std::optional<R> result;
      run_erased(
          conn, [&write, &result](Connection& c) { result.emplace(write(c)); }, std::move(key));
      return std::move(*result);
    }
  }

  // Whether a write with `key` is waiting, running or announced (Intent): a
  // reader choosing what to write next can leave it to that write. A hint
  // only, never a guard: the write itself must still check under the write
  // lock.
  bool pending(std::string_view key) const;

  // A write announced before it is run, so that pending() counts it from the
  // moment it was chosen; the announcement ends with the object.
  class Intent {
   public:
    // Made by announce_first_free only, which counts it under the group's lock.
    Intent(GroupCommit& group, std::string key) : group_(&group), key_(std::move(key)) {}
    Intent(Intent&& other) noexcept
        : group_(std::exchange(other.group_, nullptr)), key_(std::move(other.key_)) {}
    Intent& operator=(Intent&&) = delete;
    Intent(const Intent&) = delete;
    ~Intent();
    const std::string& key() const { return key_; }

   private:
    GroupCommit* group_;
    std::string key_;
  };
  // The first of `keys` that is not pending, announced under one lock (so two
  // callers never both get it); none when every one is pending.
  std::optional<Intent> announce_first_free(const std::vector<std::string>& keys);

  // Groups committed so far and writes they held (for tests and benchmarks).
  struct Counts {
    std::uint64_t groups = 0;
    std::uint64_t writes = 0;
  };
  Counts counts() const;
  // Callers waiting for the next group to begin.
  std::size_t queued() const;

 private:
  struct Pending {
    std::function<void(Connection&)> write;
    std::string key;
    std::exception_ptr error;
    bool done = false;
  };

  void run_erased(Connection& conn, std::function<void(Connection&)> write, std::string key);
  static void run_group(Connection& conn, std::deque<Pending*>& group);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable join_cv_;  // the leader's wait for announced writes
  std::deque<Pending*> queue_;
  std::multiset<std::string, std::less<>> keys_;  // of every write not yet done
  bool leading_ = false;
  const std::chrono::microseconds join_wait_;
  std::size_t announced_ = 0;  // Intents alive
  Counts counts_;
};

}  // namespace qm::sqlite
