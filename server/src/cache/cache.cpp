#include "cache/cache.h"

#include <algorithm>
#include <vector>

namespace qm::cache {

std::shared_ptr<const void> Cache::get_erased(const std::string& key) {
  std::lock_guard lock(mu_);
  ++tick_;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    ++misses_;
    return nullptr;
  }
  it->second.stamp = tick_;
  ++hits_;
  return it->second.value;
}

void Cache::insert_erased(const std::string& key, std::shared_ptr<const void> value,
                          std::size_t size) {
  // Replaced and evicted values are released after the lock: freeing a large
  // diff must not hold up other threads waiting for the cache.
  std::vector<std::shared_ptr<const void>> released;
  std::lock_guard lock(mu_);
  ++tick_;
  if (auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= std::min(bytes_, it->second.size);
    released.push_back(std::move(it->second.value));
    entries_.erase(it);
  }
  if (size > budget_) return;
  bytes_ += size;
  entries_.emplace(key, Entry{std::move(value), size, tick_});
  while (bytes_ > budget_ && !entries_.empty()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    }
    bytes_ -= std::min(bytes_, oldest->second.size);
    released.push_back(std::move(oldest->second.value));
    entries_.erase(oldest);
  }
}

CacheStats Cache::stats() const {
  std::lock_guard lock(mu_);
  return {entries_.size(), bytes_, budget_, hits_, misses_};
}

CacheBudgets split_budget(std::uint64_t total_bytes) {
  // 128-bit products: total × 40 never wraps, and each share is at most the total.
  auto share = [total_bytes](unsigned num, unsigned den) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(total_bytes) * num / den);
  };
  return {share(40, 100), share(5, 100), share(3, 10),
          share(15, 100), share(5, 100), share(5, 100)};
}

}  // namespace qm::cache
