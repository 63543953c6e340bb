#pragma once
// The pool on which all blocking work (SQLite, git, files) runs, never on an
// event-loop thread. Threads are made on demand up to a cap and end after an
// idle period, so a burst of slow git commands cannot starve the event loop and
// an idle server holds no spare threads. When idle threads end, the memory
// their jobs freed is handed back to the system: the allocator keeps freed
// memory for reuse, and after a burst of hundreds of jobs that would stay with
// the process long after the load.
//
// A pool made with a spin time keeps a thread that has just finished a job
// looking at the queue for that long before it sleeps, and a job posted
// meanwhile is taken by it without waking anyone. For many short jobs in a row
// (database reads under load) the sleep and wake-up of a thread per job cost
// more than the job itself; the spin is bounded, so an idle pool still sleeps.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qm::runtime {

// Gives the allocator's free memory back to the system (all arenas). Costs a
// walk over the heap, so it runs when threads end, never per job.
void return_free_memory();

class BlockingPool {
 public:
  // `after_idle_exits` runs on a thread that ends after its idle period, once
  // for any number of threads ending meanwhile; it must not throw, and the
  // pool's destructor waits for it.
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                        std::function<void()> after_idle_exits = return_free_memory,
                        std::chrono::microseconds spin = std::chrono::microseconds(0));
  // Waits for queued and running jobs to finish; a blocking job cannot be interrupted.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job, starting a thread for it when no idle one is free and the cap
  // allows. Jobs must not throw; wrap them (run_blocking does). Throws
  // std::system_error only when no thread exists and none can be started.
  void post(std::function<void()> job);

  std::size_t thread_count() const;
  std::size_t idle_count() const;
  // Threads looking at the queue after a job, before they sleep.
  std::size_t spinning_count() const;

 private:
  void worker_loop();
  // Looks at the queue without the lock until a job is there, the pool stops
  // or the spin time has passed. Called without the lock, counted in spinning_.
  void spin_for_work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const std::function<void()> after_idle_exits_;
  const std::chrono::microseconds spin_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t spinning_ = 0;  // threads in spin_for_work, each as good as idle
  // queue_.size() and stopping_ for the spinning threads, which read them without the lock.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> stop_seen_{false};
  bool stopping_ = false;
  std::size_t idle_exits_pending_ = 0;  // ended since after_idle_exits_ last started
  bool after_exits_running_ = false;
};

}  // namespace qm::runtime
