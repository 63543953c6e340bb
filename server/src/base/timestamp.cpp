/*
 * Formats times in stages: the current time becomes a time point, the time point becomes whole
 * seconds plus nanoseconds, and the numeric overload writes the text. Since every route ends in
 * that overload, the range check and the fraction rule exist once.
 */
#include "base/timestamp.h"

#include <cstdio>

#include "base/civil_date.h"

namespace qm::base {

std::string format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos) {
  std::int64_t days = 0, secs_of_day = 0;
  split_unix_seconds(unix_seconds, days, secs_of_day);
  const CivilDate date = civil_from_days(days);
  if (date.year < 0 || date.year > 9999 || nanos > 999999999) return "1970-01-01T00:00:00Z";

  char buf[48];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year),
                    date.month, date.day, static_cast<int>(secs_of_day / 3600),
                    static_cast<int>(secs_of_day / 60 % 60), static_cast<int>(secs_of_day % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // 500000000 is written as ".500000000" and trimmed to ".5"; a nonzero value guarantees a digit
  // that stops the trimming before the dot.
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09u", nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  std::int64_t secs = since_epoch / 1000000000;
  std::int64_t nanos = since_epoch % 1000000000;
  // Division truncates toward zero, so half a second before the epoch gives 0 and -500000000;
  // borrowing a second turns that into -1 and 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  return format_rfc3339(secs, static_cast<std::uint32_t>(nanos));
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace qm::base
