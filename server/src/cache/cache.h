#pragma once
// cache::Cache: a per-repository map from a text key to a shared, immutable
// value, bounded by a byte budget with least-recently-used eviction.
//
// Values are handed out as shared pointers, so a value stays valid for as long
// as its holder keeps it, even after the cache evicted or replaced it. The
// caller supplies each value's size estimate, computed before the lock is taken.
// One mutex guards the whole cache and is held only for the map work; safe to
// use from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qm::cache {

struct CacheStats {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t budget = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

class Cache {
 public:
  explicit Cache(std::size_t budget) : budget_(budget) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The stored value, refreshed as most recently used; counts a hit or a miss.
  // T must be the type the key's value was inserted with.
  template <class T>
  std::shared_ptr<const T> get(const std::string& key) {
    return std::static_pointer_cast<const T>(get_erased(key));
  }

  // Stores `value` under `key`, replacing an earlier one. A value larger than
  // the whole budget is not stored (and the earlier value is still removed).
  // Older entries are evicted until the bytes fit the budget again.
  template <class T>
  void insert(const std::string& key, std::shared_ptr<const T> value, std::size_t size) {
    insert_erased(key, std::static_pointer_cast<const void>(std::move(value)), size);
  }

  CacheStats stats() const;
  std::size_t budget() const { return budget_; }

 private:
  struct Entry {
    std::shared_ptr<const void> value;
    std::size_t size;
    std::uint64_t stamp;
  };

  std::shared_ptr<const void> get_erased(const std::string& key);
  void insert_erased(const std::string& key, std::shared_ptr<const void> value, std::size_t size);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
  const std::size_t budget_;
  std::uint64_t tick_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

// The byte budgets of one repository's six caches, shares of the configured
// total. Exact for any total: no product can overflow.
struct CacheBudgets {
  std::uint64_t diff;      // 40 %
  std::uint64_t snapshot;  // 5 %
  std::uint64_t commit;    // 30 %
  std::uint64_t blob;      // 15 %
  std::uint64_t tree;      // 5 %
  std::uint64_t blame;     // 5 %
};
CacheBudgets split_budget(std::uint64_t total_bytes);

}  // namespace qm::cache
