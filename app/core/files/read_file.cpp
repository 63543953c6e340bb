/*
 * Opens the file once, then checks its kind and size and reads it through that one descriptor, so
 * a path replaced meanwhile cannot change what was measured. Errors gather in one local value,
 * which lets success and failure share the single close before returning.
 */
#include "core/files/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::desktop {

std::optional<std::string> readFileBounded(const std::filesystem::path& file, std::size_t limit,
                                           FileFailure* failure) {
  auto fail = [&](int error) -> std::optional<std::string> {
    if (failure) *failure = FileFailure{error, file};
    return std::nullopt;
  };
  // Non-blocking, so a pipe put in the file's place cannot hold the reader.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (static_cast<std::size_t>(st.st_size) > limit) {
    error = EFBIG;
  }
  std::string bytes;
  if (!error) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (!error) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal came before any byte was read; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      // With limit 100 and 90 bytes held, 10 more are kept but 11 end here.
      error = EFBIG;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (error) return fail(error);
  return bytes;
}

}  // namespace qm::desktop
