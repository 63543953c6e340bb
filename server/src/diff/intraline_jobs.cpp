#include "diff/intraline_jobs.h"

#include <iterator>
#include <system_error>
#include <utility>

namespace qm::diff {
namespace {

// About a millisecond of marking: less than that is not worth a thread's start.
constexpr std::size_t kRowsPerHelper = 2048;

}  // namespace

IntralineJobs::~IntralineJobs() { stop_helpers(); }

void IntralineJobs::stop_helpers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
  helpers_.clear();
}

void IntralineJobs::submit(std::vector<PendingRow> pending, bool ends_file) {
  rows_since_helper_ += pending.size();
  jobs_.push_back(std::make_unique<Job>(Job{std::move(pending), {}, ends_file}));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(jobs_.back().get());
  }
  wake_.notify_one();
  if (helpers_.size() < most_helpers_ && rows_since_helper_ >= kRowsPerHelper) {
    rows_since_helper_ = 0;
    try {
      helpers_.emplace_back([this] { work(); });
      ++helpers_started_;
    } catch (const std::system_error&) {
      // No thread to spare: the owner marks the rest in finish().
    }
  }
}

bool IntralineJobs::run_next(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  Job* job = queue_.front();
  queue_.pop_front();
  lock.unlock();
  std::exception_ptr failed;
  try {
    job->rows = word_diff(std::move(job->pending));
  } catch (...) {
    failed = std::current_exception();
  }
  lock.lock();
  if (failed && !failure_) failure_ = failed;
  return true;
}

void IntralineJobs::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (run_next(lock)) continue;
    if (closed_) return;
    wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  }
}

std::vector<std::vector<Row>> IntralineJobs::finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    while (run_next(lock)) {
    }
  }
  wake_.notify_all();
  stop_helpers();
  if (failure_) std::rethrow_exception(failure_);
  std::vector<std::vector<Row>> files;
  bool open = false;  // the last file has pieces to come
  for (const std::unique_ptr<Job>& job : jobs_) {
    if (!open) {
      files.push_back(std::move(job->rows));
    } else {
      std::vector<Row>& rows = files.back();
      rows.insert(rows.end(), std::make_move_iterator(job->rows.begin()),
                  std::make_move_iterator(job->rows.end()));
    }
    open = !job->ends_file;
  }
  jobs_.clear();
  return files;
}

}  // namespace qm::diff
