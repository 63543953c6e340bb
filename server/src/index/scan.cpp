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
// 2 x limit records of memory.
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
    for (auto& f : batch) {
      if (bound_ && !record_less(f, *bound_)) continue;
      kept_.push_back(std::move(f));
      if (kept_.size() >= high_water_) shrink();
    }
    return true;
  }

  WalkedFiles finish() {
    std::lock_guard lock(mutex_);
    if (kept_.size() > limit_) shrink();
    std::sort(kept_.begin(), kept_.end(), record_less);
    return WalkedFiles{std::move(kept_), seen_ > limit_};
  }

 private:
  void shrink() {
    std::nth_element(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(limit_ - 1),
                     kept_.end(), record_less);
    kept_.resize(limit_);
    // Everything kept is at most the new bound; nothing at or above it can
    // enter the smallest `limit` any more.
    bound_ = kept_.back();
  }

  std::mutex mutex_;
  std::size_t limit_;
  std::size_t high_water_;
  std::size_t seen_ = 0;
  std::vector<ScannedFile> kept_;
  std::optional<ScannedFile> bound_;
};

}  // namespace

WalkedFiles walk_files(const std::filesystem::path& root, std::size_t limit) {
  SmallestRecords smallest(limit);
  std::atomic<bool> stop{false};
  walk_tree(
      root, nullptr, walk_threads(),
      [&](std::vector<ScannedFile>&& batch) {
        if (!smallest.add(std::move(batch))) stop.store(true, std::memory_order_relaxed);
      },
      stop);
  return smallest.finish();
}

std::vector<ScannedFile> walk_focused(const std::filesystem::path& root,
                                      std::span<const std::string> scopes,
                                      std::span<const std::string> folders) {
  WalkFocus focus{{scopes.begin(), scopes.end()}, {folders.begin(), folders.end()}};
  std::mutex mutex;
  std::vector<ScannedFile> found;
  std::atomic<bool> stop{false};
  walk_tree(
      root, &focus, walk_threads(),
      [&](std::vector<ScannedFile>&& batch) {
        std::lock_guard lock(mutex);
        found.insert(found.end(), std::make_move_iterator(batch.begin()),
                     std::make_move_iterator(batch.end()));
      },
      stop);
  std::sort(found.begin(), found.end(), record_less);
  return found;
}

}  // namespace qm::index::scan
