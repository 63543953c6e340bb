#include "runtime/blocking_pool.h"

#include <thread>

namespace qm::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  exit_cv_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  // Wake an idle thread when one is not already claimed by an earlier job.
  if (idle_ >= queue_.size()) {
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
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke =
        work_cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle too long
  }
  --threads_;
  if (threads_ == 0) exit_cv_.notify_all();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace qm::runtime
