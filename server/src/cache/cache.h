#pragma once
// cache::Cache<V>: a per-repository map from a text key to a shared, immutable
// V, bounded by a byte budget with least-recently-used eviction. Each kind of
// value has its own cache, so a lookup gives back exactly the type stored.
//
// Values are handed out as shared pointers, so a value stays valid for as long
// as its holder keeps it, even after the cache evicted or replaced it. The
// caller supplies each value's size estimate, computed before the lock is taken.
// One mutex guards the whole cache and is held only for the list and map work
// (constant time per lookup, insert and eviction); values leave the cache after
// the lock is released. Safe to use from any thread.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::cache {

struct CacheStats {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t budget = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

template <class V>
class Cache {
 public:
  explicit Cache(std::size_t budget) : budget_(budget) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The stored value, refreshed as most recently used; counts a hit or a miss.
  std::shared_ptr<const V> get(const std::string& key);

  // Stores `value` under `key`, replacing an earlier one. A value larger than
  // the whole budget is not stored (and the earlier value is still removed).
  // Least recently used entries are evicted until the bytes fit the budget again.
  void insert(const std::string& key, std::shared_ptr<const V> value, std::size_t size);

  CacheStats stats() const;
  std::size_t budget() const { return budget_; }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const V> value;
    std::size_t size;
  };
  using Order = std::list<Entry>;

  // Unlinks `it` and moves its value to `released`, to be freed after the lock.
  void remove(typename Order::iterator it, std::vector<std::shared_ptr<const V>>& released);

  mutable std::mutex mu_;
  Order order_;  // most recently used first
  // Keys view the key held by their list node: nodes never move.
  std::unordered_map<std::string_view, typename Order::iterator> index_;
  std::size_t bytes_ = 0;
  const std::size_t budget_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

template <class V>
std::shared_ptr<const V> Cache<V>::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->value;
}

template <class V>
void Cache<V>::insert(const std::string& key, std::shared_ptr<const V> value, std::size_t size) {
  // The node is made before the lock and spliced in under it. Declared before
  // the lock, `released` and an unused node are freed after it: freeing a
  // large diff must not hold up other threads waiting for the cache.
  std::vector<std::shared_ptr<const V>> released;
  Order node;
  if (size <= budget_) node.push_back(Entry{key, std::move(value), size});
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) remove(it->second, released);
  if (node.empty()) return;
  order_.splice(order_.begin(), node);
  index_.emplace(order_.front().key, order_.begin());
  bytes_ += size;
  // The new entry fits the budget alone, so it is never the one evicted.
  while (bytes_ > budget_) remove(std::prev(order_.end()), released);
}

template <class V>
void Cache<V>::remove(typename Order::iterator it,
                      std::vector<std::shared_ptr<const V>>& released) {
  bytes_ -= it->size;
  released.push_back(std::move(it->value));
  index_.erase(it->key);
  order_.erase(it);
}

template <class V>
CacheStats Cache<V>::stats() const {
  std::lock_guard lock(mu_);
  return {index_.size(), bytes_, budget_, hits_, misses_};
}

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
