/*
 * Formats a moment with the C library's calendar functions and reads a file's modification time as
 * a system clock moment.
 */
#include "core/text/date_text.h"

#include <sys/stat.h>

#include <ctime>

namespace qm::desktop {

std::string shortDateTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, "%x %R", &local);
  // strftime returns 0 when the text does not fit, which gives an empty string instead of
  // unspecified buffer contents.
  return std::string(buf, n);
}

std::optional<std::chrono::system_clock::time_point> modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace qm::desktop
