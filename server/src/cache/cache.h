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
//
// get_or_compute shares one computation per key among concurrent callers: the
// first computes while the others wait on its InFlight record (a lock and
// condition variable of its own; the cache's lock and a record's lock are never
// held together, and neither while the computation runs).
#include <chrono>
#include <condition_variable>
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

#include "runtime/job_flags.h"

namespace qm::cache {

// A key made of two texts that no other pair of texts gives: the first text's
// length leads, so ("a:b", "c") and ("a", "b:c") differ.
std::string pair_key(std::string_view first, std::string_view second);

// What a computation of get_or_compute gives: the value, its size estimate
// (computed once, outside any lock) and whether it may be stored (a diff cut by
// git's time limit, or a failed blame, is served but not kept).
template <class V>
struct Computed {
  std::shared_ptr<const V> value;
  std::size_t size = 0;
  bool storable = true;
};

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

  // Whether `key` is stored now; counts nothing and changes no order.
  bool contains(const std::string& key) const {
    std::lock_guard lock(mu_);
    return index_.find(key) != index_.end();
  }

  // Stores `value` under `key`, replacing an earlier one. A value larger than
  // the whole budget is not stored (and the earlier value is still removed).
  // Least recently used entries are evicted until the bytes fit the budget again.
  void insert(const std::string& key, std::shared_ptr<const V> value, std::size_t size);

  // The stored value, or the value of one computation shared by every caller
  // asking for `key` meanwhile. `compute()` returns a Computed<V> or throws; it
  // runs on the calling thread under a fresh cancel flag nobody sets, so the
  // client that started it may leave without stopping it for the others. A
  // storable value is inserted before the waiters wake. An exception is thrown
  // to the computing caller only and never stored: each waiter starts over and
  // one of them computes next. A waiter whose request is cancelled stops waiting
  // within WAIT_STEP and computes itself under its own (set) flag, storing nothing.
  template <class F>
  std::shared_ptr<const V> get_or_compute(const std::string& key, F&& compute);

  CacheStats stats() const;
  std::size_t budget() const { return budget_; }

  // How long a waiter sleeps before it looks at its request's cancel flag again.
  static constexpr std::chrono::milliseconds WAIT_STEP{250};

 private:
  struct InFlight {
    enum class State { Pending, Ready, Failed };
    std::mutex mu;
    std::condition_variable cv;
    State state = State::Pending;
    std::shared_ptr<const V> value;
  };

  // Ends a computation on every way out: removes the record, then wakes its
  // waiters with the value, or as failed when there is none.
  class Completion {
   public:
    Completion(Cache& cache, const std::string& key, std::shared_ptr<InFlight> record)
        : cache_(cache), key_(key), record_(std::move(record)) {}
    ~Completion();
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    void succeed(std::shared_ptr<const V> value) { value_ = std::move(value); }

   private:
    Cache& cache_;
    const std::string& key_;
    std::shared_ptr<InFlight> record_;
    std::shared_ptr<const V> value_;
  };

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
  std::unordered_map<std::string, std::shared_ptr<InFlight>> in_flight_;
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
template <class F>
std::shared_ptr<const V> Cache<V>::get_or_compute(const std::string& key, F&& compute) {
  for (;;) {
    if (std::shared_ptr<const V> found = get(key)) return found;
    std::shared_ptr<InFlight> record;
    bool computes = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(key); it != index_.end()) {
        ++hits_;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->value;
      }
      auto [slot, added] = in_flight_.try_emplace(key);
      if (added) slot->second = std::make_shared<InFlight>();
      record = slot->second;
      computes = added;
    }
    if (computes) {
      Completion completion(*this, key, record);
      Computed<V> computed = runtime::with_cancel_flag(CancelFlag{}, compute);
      // A null value is a failure too: never stored, the waiters start over.
      if (computed.value && computed.storable) insert(key, computed.value, computed.size);
      completion.succeed(computed.value);
      return computed.value;
    }
    std::unique_lock wait(record->mu);
    for (;;) {
      if (record->state == InFlight::State::Ready) return record->value;
      if (record->state == InFlight::State::Failed) break;
      if (runtime::request_cancelled()) {
        wait.unlock();
        // This request is over: its own answer, under its own set flag, kept by no one.
        return compute().value;
      }
      record->cv.wait_for(wait, WAIT_STEP);
    }
  }
}

template <class V>
Cache<V>::Completion::~Completion() {
  {
    std::lock_guard lock(cache_.mu_);
    if (auto it = cache_.in_flight_.find(key_);
        it != cache_.in_flight_.end() && it->second == record_) {
      cache_.in_flight_.erase(it);
    }
  }
  {
    std::lock_guard lock(record_->mu);
    record_->state = value_ ? InFlight::State::Ready : InFlight::State::Failed;
    record_->value = std::move(value_);
  }
  record_->cv.notify_all();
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
