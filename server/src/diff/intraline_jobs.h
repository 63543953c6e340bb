#pragma once
// The intra-line marking of a diff's closed files, done beside the reading of
// the rest: the parser hands each closed file's rows here and reads
// on, and up to `most_helpers` threads mark them meanwhile, so the thread that
// reads git's output (and git with it, whose pipe it empties) does not wait
// for the character comparisons. Each file's rows are exactly what word_diff
// gives, whichever thread made them.
//
// Owned by one parse and called from its thread only; the helpers touch
// nothing but the queued files. Helpers start as queued work grows, so a small
// diff starts none and is marked by the owner in finish(). A helper that
// cannot be started leaves its share to the owner.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "diff/intraline.h"

namespace qm::diff {

class IntralineJobs {
 public:
  explicit IntralineJobs(std::size_t most_helpers) : most_helpers_(most_helpers) {}
  ~IntralineJobs();
  IntralineJobs(const IntralineJobs&) = delete;
  IntralineJobs& operator=(const IntralineJobs&) = delete;

  // Queues the next rows of a file: a whole file, or a piece of one that ends
  // where no removed run can continue (the rows after it start afresh), so
  // marking the pieces apart gives the rows of marking the file at once.
  // `ends_file` closes the file.
  void submit(PendingRows pending, bool ends_file = true);

  // Marks what is still queued (this thread helps), waits for the helpers and
  // gives every closed file's rows, its pieces joined, in submission order.
  // Rethrows a helper's failure. Once only.
  std::vector<std::vector<Row>> finish();

  // Empty pending rows to fill next: the memory of rows already marked when
  // there are such, so a long diff reuses a few buffers instead of taking
  // fresh memory (and its page faults) for every file.
  PendingRows spare();

  // Helper threads started so far.
  std::size_t helpers_started() const { return helpers_started_; }

 private:
  struct Job {
    PendingRows pending;
    std::vector<Row> rows;  // made from `pending` when run
    bool ends_file = true;
  };

  void work();  // a helper's loop: marks queued jobs until the queue is closed
  bool run_next(std::unique_lock<std::mutex>& lock);
  void stop_helpers();

  const std::size_t most_helpers_;
  // Rows queued since the last helper started: a helper is worth starting
  // only for this much work.
  std::size_t rows_since_helper_ = 0;
  std::vector<std::unique_ptr<Job>> jobs_;  // all of them, in submission order
  std::vector<std::thread> helpers_;
  std::size_t helpers_started_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;           // guarded by mutex_
  bool closed_ = false;              // guarded by mutex_: no more jobs will come
  std::exception_ptr failure_;       // guarded by mutex_
  std::vector<PendingRows> spares_;  // guarded by mutex_: marked, emptied
};

}  // namespace qm::diff
