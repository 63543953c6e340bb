/*
 * Checks file types around an open and deletes a database together with its companions. Check and
 * deletion walk the same suffix list, so they cover the same names; a failed stat or fstat passes,
 * and refuse throws only for a file seen to be non-regular.
 */
#include "store/database_files.h"

#include <sys/stat.h>

#include <stdexcept>
#include <system_error>
#include <string>

namespace qm::store {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something else";
}

[[noreturn]] void refuse(const std::filesystem::path& path, mode_t mode) {
  throw std::runtime_error("cannot open " + path.string() + ": it is " + kind_of(mode) +
                           ", not a regular file");
}

}  // namespace

void require_regular_or_absent(const std::filesystem::path& path) {
  // stat follows links, so a link is judged by what it points to.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse(path, st.st_mode);
}

void require_regular_descriptor(int fd, const std::filesystem::path& path) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) refuse(path, st.st_mode);
}

void remove_database_files(const std::filesystem::path& path) {
  for (const char* suffix : kDatabaseFileSuffixes) {
    std::error_code ec;
    // With the error code a failed deletion does not throw, and the remaining suffixes are still
    // tried.
    std::filesystem::remove(path.string() + suffix, ec);
  }
}

void require_regular_database_files(const std::filesystem::path& db_path) {
  for (const char* suffix : kDatabaseFileSuffixes) {
    require_regular_or_absent(db_path.string() + suffix);
  }
}

}  // namespace qm::store
