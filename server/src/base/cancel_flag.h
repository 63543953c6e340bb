#pragma once
// A boolean owned by one HTTP request and shared with the blocking work done for
// it. It starts false, is set when the client goes away, and never returns to
// false. Copies share one state.
#include <atomic>
#include <memory>

namespace qm {

class CancelFlag {
 public:
  CancelFlag() : state_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { state_->store(true, std::memory_order_release); }
  bool is_set() const { return state_->load(std::memory_order_acquire); }
  bool same_as(const CancelFlag& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

}  // namespace qm
