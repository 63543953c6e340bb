#pragma once
// JobQueue: at most `slots` jobs of one kind (the requests of one database,
// one per pooled connection) run at once on a BlockingPool; the others wait
// here in order, holding no thread. A job that ends starts the next waiting
// one on its own thread at once, so under load a slot passes from job to job
// without a trip through an event loop thread, and a waiting job never sleeps
// on a blocking thread.
//
// A waiting job can be withdrawn (its caller stopped waiting for a start);
// once started it runs to its end. Jobs must not throw (run_blocking's do not)
// and must not wait for a later job of the same queue. Thread-safe; make it
// with std::make_shared, since running jobs keep it alive.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/blocking_pool.h"

namespace qm::runtime {

class JobQueue : public std::enable_shared_from_this<JobQueue> {
 public:
  // A job waiting for a slot.
  class Entry {
   public:
    explicit Entry(std::function<void()> run) : run_(std::move(run)) {}

   private:
    friend class JobQueue;
    std::function<void()> run_;
    bool waiting_ = true;  // false once started or withdrawn
  };

  explicit JobQueue(std::size_t slots) : slots_(slots == 0 ? 1 : slots) {}
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Hands `run` to `pool` now when a slot is free (gives null), or queues it
  // and gives its entry. Throws what BlockingPool::post throws, and then
  // nothing was started.
  std::shared_ptr<Entry> submit(BlockingPool& pool, std::function<void()> run);
  // Takes a waiting entry out of the queue: true when it will never run, false
  // when it has started already.
  bool withdraw(const std::shared_ptr<Entry>& entry);

  std::size_t slots() const { return slots_; }
  // Jobs running and jobs waiting now, so a test can act once a job is in.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  // Runs `run`, then the waiting jobs one after another while any wait.
  void run_in_turn(std::function<void()> run);

  const std::size_t slots_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<std::shared_ptr<Entry>> queue_;
};

}  // namespace qm::runtime
