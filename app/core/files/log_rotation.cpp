/*
 * Measures the log by its path and moves it to the older name only when strictly larger, so a log
 * of exactly `above` bytes stays.
 */
#include "core/files/log_rotation.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::desktop {

std::filesystem::path olderLog(const std::filesystem::path& log) { return log.string() + ".1"; }

void rotateLog(const std::filesystem::path& log, std::uintmax_t above) {
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) <= above) return;
  const std::filesystem::path older = olderLog(log);
  ::unlink(older.c_str());
  ::rename(log.c_str(), older.c_str());
}

}  // namespace qm::desktop
