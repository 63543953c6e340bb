#pragma once
// Published<T>: a value that tells its subscribers about every assignment.
// A new subscriber gets the current value, then every value assigned after it
// subscribed, equal to the one before or not. Deliveries are posted to the
// executor, so they arrive after the setter has returned, in assignment order.
// Set, subscribe and drop subscriptions on the executor's thread.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/runtime/executor.h"

namespace qm::desktop {

// Ends a subscription when destroyed; deliveries already posted are dropped.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<bool> active) : active_(std::move(active)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    cancel();
    active_ = std::move(other.active_);
    return *this;
  }
  ~Subscription() { cancel(); }
  void cancel() {
    if (active_) *active_ = false;
    active_.reset();
  }

 private:
  std::shared_ptr<bool> active_;
};

template <class T>
class Published {
 public:
  Published(std::shared_ptr<Executor> executor, T initial)
      : executor_(std::move(executor)), value_(std::move(initial)) {}

  const T& get() const { return value_; }

  void set(T value) {
    value_ = std::move(value);
    std::erase_if(subscribers_, [](const auto& s) { return !*s->active; });
    for (const auto& s : subscribers_) deliver(s, value_);
  }

  [[nodiscard]] Subscription subscribe(std::function<void(const T&)> fn) {
    auto s = std::make_shared<Subscriber>(Subscriber{std::make_shared<bool>(true), std::move(fn)});
    subscribers_.push_back(s);
    deliver(s, value_);
    return Subscription(s->active);
  }

 private:
  struct Subscriber {
    std::shared_ptr<bool> active;
    std::function<void(const T&)> fn;
  };
  void deliver(const std::shared_ptr<Subscriber>& s, const T& value) {
    executor_->post([s, value] {
      if (*s->active) s->fn(value);
    });
  }

  std::shared_ptr<Executor> executor_;
  T value_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace qm::desktop
