#include "runtime/job_queue.h"

#include <algorithm>

namespace qm::runtime {

std::shared_ptr<JobQueue::Entry> JobQueue::submit(BlockingPool& pool, std::function<void()> run) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= slots_) {
      auto entry = std::make_shared<Entry>(std::move(run));
      queue_.push_back(entry);
      return entry;
    }
    ++running_;
  }
  try {
    pool.post([self = shared_from_this(), run = std::move(run)]() mutable {
      self->run_in_turn(std::move(run));
    });
  } catch (...) {
    // Nothing started; a job queued meanwhile waits for the next slot to
    // end, as it would have behind this one.
    std::lock_guard lock(mu_);
    --running_;
    throw;
  }
  return nullptr;
}

void JobQueue::run_in_turn(std::function<void()> run) {
  for (;;) {
    run();
    run = nullptr;  // the job's captures go before the next job starts
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      --running_;
      return;
    }
    std::shared_ptr<Entry> next = std::move(queue_.front());
    queue_.pop_front();
    next->waiting_ = false;
    run = std::move(next->run_);
  }
}

bool JobQueue::withdraw(const std::shared_ptr<Entry>& entry) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  if (!entry->waiting_) return false;
  entry->waiting_ = false;
  queue_.erase(std::find(queue_.begin(), queue_.end(), entry));
  dropped = std::move(entry->run_);
  return true;
}

std::size_t JobQueue::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t JobQueue::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace qm::runtime
