#pragma once
// The one timestamp form of the server: RFC 3339 in UTC, with the fraction of a
// second only when it is not zero ("2024-12-15T05:22:01Z",
// "2024-12-15T05:22:01.5Z", "2024-12-15T05:22:01.123456Z"). Every created_at and
// updated_at column and the server's start time use it. Safe from any thread.
#include <chrono>
#include <cstdint>
#include <string>

namespace qm::base {

// The current system time.
std::string now_rfc3339();

// A time given as whole seconds since the Unix epoch plus nanoseconds
// (0..999999999). The fraction is nine digits with trailing zeros removed.
// A year outside 0000..9999 gives "1970-01-01T00:00:00Z".
std::string format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos);
std::string format_rfc3339(std::chrono::system_clock::time_point time);

}  // namespace qm::base
