#pragma once
// RepoAvailability and the single-value watch channel that carries it.
//
// The channel holds one current value and a version that advances whenever a
// published value differs from the current one. Readers copy the value;
// waiters are woken only by a real change, so many requests can wait for one
// repository to finish opening and all wake on the one change that matters.
// Safe to use from any thread.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/async_wait.h"

namespace qm::state {

struct RepoAvailability {
  enum class State { Starting, Ready, Unavailable };
  State state = State::Ready;
  std::string reason;  // only for Unavailable

  static RepoAvailability starting() { return {State::Starting, {}}; }
  static RepoAvailability ready() { return {State::Ready, {}}; }
  static RepoAvailability unavailable(std::string reason) {
    return {State::Unavailable, std::move(reason)};
  }
  // "starting", "ready" or "unavailable": the "state" of its JSON form.
  std::string_view state_text() const;
  // Differs when the state differs, or both are Unavailable with other reasons.
  bool operator==(const RepoAvailability& other) const;
};

class AvailabilityChannel {
 public:
  explicit AvailabilityChannel(RepoAvailability initial = RepoAvailability::ready());
  AvailabilityChannel(const AvailabilityChannel&) = delete;
  AvailabilityChannel& operator=(const AvailabilityChannel&) = delete;

  RepoAvailability get() const;
  std::uint64_t version() const;
  // The value together with the version it belongs to.
  std::pair<RepoAvailability, std::uint64_t> snapshot() const;

  // Stores `value` when it differs from the current one, advances the version
  // and wakes every waiter; answers whether it changed. An equal value wakes nobody.
  bool publish(RepoAvailability value);

  // Waits until the version is no longer `seen_version`, at most `timeout`.
  // True when it changed, false when the time ran out. Honours cancellation.
  boost::asio::awaitable<bool> wait_changed(std::uint64_t seen_version,
                                            std::chrono::steady_clock::duration timeout);
  // How many waits are pending now, so a test can act once its waiter is in.
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  RepoAvailability value_;
  std::uint64_t version_ = 0;
  std::list<std::shared_ptr<runtime::Waiter>> waiters_;
};

}  // namespace qm::state
