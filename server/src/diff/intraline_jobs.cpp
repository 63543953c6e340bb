/*
 * Marks pieces of files on helper threads while the owner goes on submitting, and gives the rows
 * back in submission order. submit() keeps each piece in jobs_, which holds order and ownership,
 * and queues a bare pointer to it; the helpers, and at the end finish() itself, drain that queue
 * through run_next(). The mutex guards the queue, the spares, the closed flag and the first
 * failure.
 */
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

void IntralineJobs::submit(PendingRows pending, bool ends_file) {
  rows_since_helper_ += pending.size();
  // Each job is its own allocation, so the pointer queued below stays good when jobs_ grows.
  jobs_.push_back(std::make_unique<Job>(Job{std::move(pending), {}, ends_file}));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(jobs_.back().get());
  }
  wake_.notify_one();
  // Pieces of 1500 and 600 rows add up to 2100, so the second one starts a helper and the count
  // restarts at 0.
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
    job->rows = word_diff(job->pending);
  } catch (...) {
    failed = std::current_exception();
  }
  job->pending.clear();
  lock.lock();
  if (failed && !failure_) failure_ = failed;
  // A few are enough: the parser takes one per file while helpers empty them.
  if (spares_.size() < 2 * most_helpers_ + 2) spares_.push_back(std::move(job->pending));
  return true;
}

PendingRows IntralineJobs::spare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spares_.empty()) return {};
  PendingRows rows = std::move(spares_.back());
  spares_.pop_back();
  return rows;
}

void IntralineJobs::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (run_next(lock)) continue;
    // Tested only once the queue is empty, so closing never drops queued jobs.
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
  // After the joins no helper is left to write rows or failure_, so both are read below without
  // the lock.
  stop_helpers();
  if (failure_) std::rethrow_exception(failure_);
  std::vector<std::vector<Row>> files;
  for (std::size_t first = 0; first < jobs_.size();) {
    // A file's pieces are joined into one vector sized for all of them.
    std::size_t end = first, rows = 0;
    // Flags false, false, true make one file of three pieces; a last file without the flag ends
    // with jobs_.
    do {
      rows += jobs_[end]->rows.size();
    } while (!jobs_[end++]->ends_file && end < jobs_.size());
    std::vector<Row> joined = std::move(jobs_[first]->rows);
    if (end - first > 1) {
      joined.reserve(rows);
      for (std::size_t piece = first + 1; piece < end; ++piece) {
        std::vector<Row>& more = jobs_[piece]->rows;
        joined.insert(joined.end(), std::make_move_iterator(more.begin()),
                      std::make_move_iterator(more.end()));
      }
    }
    files.push_back(std::move(joined));
    first = end;
  }
  jobs_.clear();
  return files;
}

}  // namespace qm::diff
