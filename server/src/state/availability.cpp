/*
 * Keeps one availability value, its version and the list of pending waits under a single mutex. A
 * reader takes snapshot(), acts on the value and passes that version to wait_changed. Because
 * publish advances the version and empties the waiter list under the same lock that enlisting
 * takes, a change either precedes the enlistment, which then refuses, or finds the waiter in the
 * list.
 */
#include "state/availability.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace qm::state {

std::string_view RepoAvailability::state_text() const {
  switch (state) {
    case State::Starting:
      return "starting";
    case State::Ready:
      return "ready";
    case State::Unavailable:
      return "unavailable";
  }
  return "ready";
}

bool RepoAvailability::operator==(const RepoAvailability& other) const {
  if (state != other.state) return false;
  return state != State::Unavailable || reason == other.reason;
}

AvailabilityChannel::AvailabilityChannel(RepoAvailability initial) : value_(std::move(initial)) {}

RepoAvailability AvailabilityChannel::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

std::uint64_t AvailabilityChannel::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

// Calling get() and then version() could pair an old value with a newer version, and a wait on
// that version would miss the change.
std::pair<RepoAvailability, std::uint64_t> AvailabilityChannel::snapshot() const {
  std::lock_guard lock(mu_);
  return {value_, version_};
}

bool AvailabilityChannel::publish(RepoAvailability value) {
  std::list<std::shared_ptr<runtime::Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    if (value == value_) return false;
    value_ = std::move(value);
    ++version_;
    woken.swap(waiters_);
  }
  // Woken outside the lock, since code run by a wake-up may call back into this channel and the
  // mutex is not recursive.
  for (auto& w : woken) w->wake();
  return true;
}

boost::asio::awaitable<bool> AvailabilityChannel::wait_changed(
    std::uint64_t seen_version, std::chrono::steady_clock::duration timeout) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Named before the co_await, as everywhere (GCC 12 destroys a capturing
  // lambda made inside a co_await expression twice).
  auto enlist = [this, seen_version](const std::shared_ptr<runtime::Waiter>& w) {
    std::lock_guard lock(mu_);
    // A publish since the caller's snapshot has already emptied the list, so a waiter added now
    // would miss it.
    if (version_ != seen_version) return false;
    // Waits that ended by their deadline or by cancellation are dropped here.
    waiters_.remove_if([](const std::shared_ptr<runtime::Waiter>& x) { return x->done(); });
    waiters_.push_back(w);
    return true;
  };
  co_return co_await runtime::async_wait_for(ex, std::move(enlist), timeout,
                                             boost::asio::use_awaitable);
}

std::size_t AvailabilityChannel::waiting() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& w : waiters_) n += !w->done();
  return n;
}

}  // namespace qm::state
