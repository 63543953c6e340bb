#pragma once
// WatchedCounter: a shared counter that only grows; subscribers are told of
// every raise. The index database's rebuild count is one: indexers
// watch it to start again on a fresh file. Thread-safe.
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qm::runtime {

// Subscribers are called on the raising thread and must not block.
class WatchedCounter {
 public:
  std::uint64_t value() const;
  void raise();
  using Subscriber = std::function<void(std::uint64_t)>;
  std::uint64_t subscribe(Subscriber fn);
  void unsubscribe(std::uint64_t token);

 private:
  mutable std::mutex mu_;
  std::uint64_t value_ = 0;
  std::uint64_t next_token_ = 1;
  std::vector<std::pair<std::uint64_t, Subscriber>> subscribers_;
};

}  // namespace qm::runtime
