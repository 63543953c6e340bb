#pragma once
// state::RefsMemo<V>: one value computed from a repository's refs and a base
// branch, kept until the next one replaces it and handed out only for exactly
// the same refs and base. Each RepoState keeps its branch list this way, so a
// list is recomputed only after a ref moved or the default branch changed.
//
// Safe to use from any thread: one mutex, held only to compare or swap.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "git/refs.h"

namespace qm::state {

template <class V>
class RefsMemo {
 public:
  // The value stored from exactly `refs` with exactly `base`; otherwise null.
  std::shared_ptr<const V> lookup(const git::RefsSnapshot& refs, const std::string& base) const {
    std::lock_guard lock(mu_);
    if (!entry_) return nullptr;
    const Entry& e = *entry_;
    if (e.base != base) return nullptr;
    // The very snapshot stored needs no comparing; otherwise the cheapest
    // differences first: the number of refs, then each pair in order.
    if (e.refs.get() == &refs) return e.value;
    if (e.refs->refs.size() != refs.refs.size() || e.refs->refs != refs.refs) return nullptr;
    if (e.refs->head != refs.head || e.refs->head_ref != refs.head_ref) return nullptr;
    return e.value;
  }

  // Replaces the stored value with one computed from `refs` and `base`. The
  // snapshot is shared, never copied: it may hold hundreds of thousands of refs.
  void store(std::shared_ptr<const git::RefsSnapshot> refs, std::string base,
             std::shared_ptr<const V> value) {
    Entry entry{std::move(refs), std::move(base), std::move(value)};
    std::lock_guard lock(mu_);
    // The replaced entry is released after the lock, by `entry` going out of scope.
    if (entry_)
      std::swap(*entry_, entry);
    else
      entry_.emplace(std::move(entry));
  }

 private:
  struct Entry {
    std::shared_ptr<const git::RefsSnapshot> refs;  // never null
    std::string base;
    std::shared_ptr<const V> value;
  };

  mutable std::mutex mu_;
  std::optional<Entry> entry_;
};

}  // namespace qm::state
