/*
 * Takes a file lock without waiting and ties it to an object's lifetime: the open descriptor
 * carries the lock, a move hands it on, and the destructor's close releases it. The lock file
 * itself stays on disk.
 */
#include "core/data/data_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

namespace qm::desktop {

DataLock DataLock::tryTake(const std::filesystem::path& lockFile) {
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return DataLock(-1, Outcome::failed);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DataLock(fd, Outcome::taken);
  // Saved first, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  return DataLock(-1, err == EWOULDBLOCK ? Outcome::held : Outcome::failed);
}

DataLock::DataLock(DataLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), outcome_(other.outcome_) {}

DataLock::~DataLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path DataLock::fileFor(const std::filesystem::path& database) {
  std::filesystem::path lock = database;
  lock += ".lock";
  return lock;
}

}  // namespace qm::desktop
