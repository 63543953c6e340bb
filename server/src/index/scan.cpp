#include "index/scan.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>

#include "index/tree_walk.h"

namespace qm::index::scan {
namespace {

// Path first; the rest only orders the (rare) records whose paths became
// equal in the record form, so the result never depends on thread timing.
bool record_less(const ScannedFile& a, const ScannedFile& b) {
  return std::tie(a.path, a.size, a.mtime_ns, a.ctime_ns) <
         std::tie(b.path, b.size, b.mtime_ns, b.ctime_ns);
}

// Keeps the `limit` smallest records among all it is given, in at most
// 2 x limit records of memory. Batches are kept whole until they must be
// merged, so a tree below the limit costs one move per record, made once the
// total is known.
class SmallestRecords {
 public:
  explicit SmallestRecords(std::size_t limit)
      : limit_(limit),
        high_water_(limit > std::numeric_limits<std::size_t>::max() / 2
                        ? std::numeric_limits<std::size_t>::max()
                        : 2 * limit) {}

  // False once nothing more can change the outcome (a limit of 0 after one record).
  bool add(std::vector<ScannedFile>&& batch) {
    std::lock_guard lock(mutex_);
    seen_ += batch.size();
    if (limit_ == 0) return false;
    if (bound_) {
      // Nothing at or above the bound can enter the smallest `limit` any more.
      std::erase_if(batch, [&](const ScannedFile& f) { return !record_less(f, *bound_); });
    }
    held_ += batch.size();
    batches_.push_back(std::move(batch));
    if (held_ >= high_water_) shrink();
    return true;
  }

  WalkedFiles finish() {
    std::lock_guard lock(mutex_);
    auto kept = flatten();
    if (kept.size() > limit_) cut(kept);
    std::sort(kept.begin(), kept.end(), record_less);
    return WalkedFiles{std::move(kept), seen_ > limit_};
  }

 private:
  std::vector<ScannedFile> flatten() {
    std::vector<ScannedFile> all;
    all.reserve(held_);
    for (auto& b : batches_)
      all.insert(all.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
    batches_.clear();
    return all;
  }

  void cut(std::vector<ScannedFile>& records) {
    std::nth_element(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(limit_ - 1),
                     records.end(), record_less);
    records.resize(limit_);
  }

  void shrink() {
    auto kept = flatten();
    cut(kept);
    // The largest of the kept records: everything kept is at most this.
    bound_ = kept.back();
    held_ = kept.size();
    batches_.push_back(std::move(kept));
  }

  std::mutex mutex_;
  std::size_t limit_;
  std::size_t high_water_;
  std::size_t seen_ = 0;
  std::size_t held_ = 0;
  std::vector<std::vector<ScannedFile>> batches_;
  std::optional<ScannedFile> bound_;
};

// After a sort by record_less: one record per path, the first.
void keep_one_per_path(std::vector<ScannedFile>& sorted) {
  sorted.erase(
      std::unique(sorted.begin(), sorted.end(),
                  [](const ScannedFile& a, const ScannedFile& b) { return a.path == b.path; }),
      sorted.end());
}

}  // namespace

WalkedFiles walk_files(const std::filesystem::path& root, std::size_t limit) {
  SmallestRecords smallest(limit);
  std::atomic<bool> stop{false};
  std::vector<UnreadableFolder> unreadable;
  walk_tree(
      root, nullptr, walk_threads(),
      [&](std::vector<ScannedFile>&& batch) {
        if (!smallest.add(std::move(batch))) stop.store(true, std::memory_order_relaxed);
      },
      stop, unreadable);
  WalkedFiles walked = smallest.finish();
  keep_one_per_path(walked.files);
  walked.unreadable = std::move(unreadable);
  return walked;
}

WalkedFiles walk_focused(const std::filesystem::path& root, std::span<const std::string> scopes,
                         std::span<const std::string> folders) {
  WalkFocus focus{{scopes.begin(), scopes.end()}, {folders.begin(), folders.end()}};
  std::mutex mutex;
  std::vector<ScannedFile> found;
  std::atomic<bool> stop{false};
  std::vector<UnreadableFolder> unreadable;
  walk_tree(
      root, &focus, walk_threads(),
      [&](std::vector<ScannedFile>&& batch) {
        std::lock_guard lock(mutex);
        found.insert(found.end(), std::make_move_iterator(batch.begin()),
                     std::make_move_iterator(batch.end()));
      },
      stop, unreadable);
  std::sort(found.begin(), found.end(), record_less);
  keep_one_per_path(found);
  return WalkedFiles{std::move(found), false, std::move(unreadable)};
}

}  // namespace qm::index::scan
