#include "runtime/blocking_pool.h"

#include <cstdlib>  // defines __GLIBC__ on glibc
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qm::runtime {

namespace {

// Tells the processor that this is a wait loop, so a spinning thread yields
// its core's shared resources to the other hardware thread.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                           std::function<void()> after_idle_exits, std::chrono::microseconds spin)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_timeout_(idle_timeout),
      after_idle_exits_(std::move(after_idle_exits)),
      spin_(spin) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  stop_seen_.store(true, std::memory_order_relaxed);
  work_cv_.notify_all();
  exit_cv_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  queued_.store(queue_.size(), std::memory_order_release);
  // A spinning thread finds the job without a wake-up.
  if (spinning_ >= queue_.size()) return;
  // Wake an idle thread when one is not already claimed by an earlier job.
  if (spinning_ + idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    try {
      // Detached: the destructor waits on the thread count instead of joining.
      std::thread([this] { worker_loop(); }).detach();
    } catch (...) {
      // No new thread: a running one will take the job when it is free; with
      // none at all the job would wait forever, so give it back to the caller.
      --threads_;
      if (threads_ == 0) {
        queue_.pop_back();
        queued_.store(queue_.size(), std::memory_order_release);
        throw;
      }
      work_cv_.notify_one();
    }
  } else {
    work_cv_.notify_one();
  }
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mu_);
  bool idle_exit = false;
  bool just_ran = false;
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      job();
      job = nullptr;  // destroy captures outside the lock
      lock.lock();
      just_ran = true;
      continue;
    }
    if (stopping_) break;
    if (just_ran && spin_.count() > 0) {
      // Once per job ended: a thread that spun in vain sleeps until woken.
      just_ran = false;
      ++spinning_;
      lock.unlock();
      spin_for_work();
      lock.lock();
      --spinning_;
      continue;
    }
    ++idle_;
    bool woke =
        work_cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) {  // idle too long
      idle_exit = true;
      break;
    }
  }
  // Threads left idle by one burst end at about the same time: the first runs
  // the hook, and once more if others ended while it ran; those just go. It
  // stays counted meanwhile, so the destructor waits for it.
  if (idle_exit && after_idle_exits_) {
    ++idle_exits_pending_;
    if (!after_exits_running_) {
      after_exits_running_ = true;
      while (idle_exits_pending_ > 0) {
        idle_exits_pending_ = 0;
        lock.unlock();
        after_idle_exits_();
        lock.lock();
      }
      after_exits_running_ = false;
    }
  }
  --threads_;
  if (threads_ == 0) exit_cv_.notify_all();
}

void BlockingPool::spin_for_work() {
  const auto until = std::chrono::steady_clock::now() + spin_;
  for (unsigned n = 1;; ++n) {
    if (queued_.load(std::memory_order_acquire) != 0 ||
        stop_seen_.load(std::memory_order_relaxed)) {
      return;
    }
    cpu_relax();
    // The clock is cheap but not free; a pause is a few dozen cycles.
    if (n % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_;
}

std::size_t BlockingPool::spinning_count() const {
  std::lock_guard lock(mu_);
  return spinning_;
}

}  // namespace qm::runtime
