#pragma once
// The HTTP server's deadlines as nanosecond counts of the steady clock, so that
// a connection can publish them in atomics for the sweep and the accept loop,
// which read them from other threads. kNever stands for no deadline.
#include <chrono>
#include <cstdint>
#include <limits>

namespace qm::http::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

inline std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inline std::int64_t ticks_of(std::chrono::milliseconds span) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
}

inline std::int64_t ticks_after(Clock::time_point now, std::chrono::milliseconds limit) {
  return ticks(now) + ticks_of(limit);
}

}  // namespace qm::http::detail
