/*
 * Replaces a file in one step, and creates folders with a chosen mode. The new bytes are written
 * and synced under a random name, then renamed over the target; both functions return a failure
 * with its errno, or nothing on success.
 */
#include "core/files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files/file_ops.h"

namespace qm::desktop {

namespace fs = std::filesystem;

std::string FileFailure::description() const { return path.string() + ": " + std::strerror(error); }

// Recurses upwards until a folder exists, then creates the missing ones on the way back. stat
// follows links, so a link to a folder is accepted.
std::optional<FileFailure> makeFolders(const fs::path& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return FileFailure{ENOTDIR, dir};
  }
  if (errno != ENOENT) return FileFailure{errno, dir};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto failure = makeFolders(dir.parent_path(), mode)) return failure;
  }
  // EEXIST is accepted because another process may have made the folder since the stat.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return FileFailure{errno, dir};
  return std::nullopt;
}

std::optional<FileFailure> replaceFileWhole(const fs::path& target, std::string_view bytes,
                                            unsigned mode) {
  const fs::path temp =
      target.parent_path() / ("." + target.filename().string() + "." + randomUuid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode & 0777);
  if (fd < 0) return FileFailure{errno, target};
  // The umask must not narrow what other programs need to read.
  int error = ::fchmod(fd, mode & 0777) == 0 ? 0 : errno;
  std::size_t done = 0;
  while (!error && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // Synced before the rename: otherwise a crash could leave the target's name on a file whose
  // bytes never reached the disk.
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return FileFailure{error, target};
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The target is already replaced here, so trouble syncing the folder is not reported as a
  // failure.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace qm::desktop
