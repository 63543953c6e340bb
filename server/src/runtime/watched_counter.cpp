/*
 * Counts raises under a mutex and hands each new value to the subscribers registered at that
 * moment.
 */
#include "runtime/watched_counter.h"

namespace qm::runtime {

std::uint64_t WatchedCounter::value() const {
  std::lock_guard lk(mu_);
  return value_;
}

void WatchedCounter::raise() {
  std::vector<Subscriber> to_call;
  std::uint64_t now;
  {
    std::lock_guard lk(mu_);
    now = ++value_;
    for (auto& s : subscribers_) to_call.push_back(s.second);
  }
  // Runs on copies with the lock released, so a subscriber may itself call value() or
  // unsubscribe() without deadlock; one removed meanwhile may still be called.
  for (auto& fn : to_call) fn(now);
}

std::uint64_t WatchedCounter::subscribe(Subscriber fn) {
  std::lock_guard lk(mu_);
  auto token = next_token_++;
  subscribers_.emplace_back(token, std::move(fn));
  return token;
}

void WatchedCounter::unsubscribe(std::uint64_t token) {
  std::lock_guard lk(mu_);
  std::erase_if(subscribers_, [&](const auto& s) { return s.first == token; });
}

}  // namespace qm::runtime
