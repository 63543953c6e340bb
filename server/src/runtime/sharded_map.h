#pragma once
// ShardedMap: a concurrent map from text keys to values, split into shards with
// one read-write lock each, so lookups by different requests do not wait for
// each other. Every operation locks one shard for one copy, insert or removal;
// values are copied out (typically shared pointers), never referenced.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace qm::runtime {

template <class V>
class ShardedMap {
 public:
  std::optional<V> get(const std::string& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Inserts or replaces; gives the replaced value back to the caller, who
  // releases it outside the shard's lock.
  std::optional<V> insert(const std::string& key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  std::optional<V> erase(const std::string& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Visits every entry, shard by shard, holding one shard's read lock at a time.
  // `visit` must not call back into this map.
  void for_each(const std::function<void(const std::string&, const V&)>& visit) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) visit(k, v);
    }
  }

  // Counted shard by shard; concurrent changes may or may not be seen.
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> map;
  };
  Shard& shard(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& shard(const std::string& key) const {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace qm::runtime
