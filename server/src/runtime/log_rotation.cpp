#include "runtime/log_rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qm::logging {

std::optional<std::filesystem::path> rotate_appended_stdout(std::uint64_t above) {
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(out.st_size) <= above) return std::nullopt;
  // Only a file written at its end: one a program truncated or writes at
  // offsets of its own is not ours to move.
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) == 0) return std::nullopt;
  std::string name(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/fd/1", name.data(), name.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= name.size()) return std::nullopt;
  name.resize(static_cast<std::size_t>(length));
  // The name must still be this file: one that was moved or deleted meanwhile
  // (the app rotated it, someone removed it) is left alone.
  struct stat named {};
  if (::stat(name.c_str(), &named) != 0 || named.st_dev != out.st_dev ||
      named.st_ino != out.st_ino) {
    return std::nullopt;
  }
  const std::string older = name + ".1";
  if (::rename(name.c_str(), older.c_str()) != 0) return std::nullopt;
  const int fresh =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, out.st_mode & 07777);
  if (fresh < 0) {
    // Writing goes on in the moved file: it gets its name back, so the next
    // attempt does not move it further.
    ::rename(older.c_str(), name.c_str());
    return std::nullopt;
  }
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) == 0 && err.st_dev == out.st_dev && err.st_ino == out.st_ino) {
    ::dup2(fresh, STDERR_FILENO);
  }
  ::dup2(fresh, STDOUT_FILENO);
  ::close(fresh);
  return std::filesystem::path(older);
}

}  // namespace qm::logging
