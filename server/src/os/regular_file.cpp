#include "os/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "os/unique_fd.h"

namespace qm::os {
namespace {

// Opens only what a stat shows to be a regular file, since opening a device
// may act on it and a FIFO may hand a writer its reader; without blocking, so
// an entry swapped for a FIFO after the stat cannot stall the open; and keeps
// the descriptor only when it still names a regular file.
UniqueFd open_regular(const std::filesystem::path& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fd;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

}  // namespace

std::optional<std::string> read_regular_file_head(const std::filesystem::path& path,
                                                  std::size_t max_bytes) {
  struct stat st;
  const UniqueFd fd = open_regular(path, st);
  if (!fd) return std::nullopt;
  std::string content(std::min<std::uint64_t>(max_bytes, static_cast<std::uint64_t>(st.st_size)),
                      '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // it shrank while being read
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::uint64_t limit) {
  struct stat st;
  const UniqueFd fd = open_regular(path, st);
  if (!fd) return std::nullopt;
  return read_regular_file(fd, limit);
}

std::optional<std::string> read_regular_file(const UniqueFd& fd, std::uint64_t limit) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;

  // One byte more than the size, so the read that finds the end needs no resize.
  std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      if (got > limit) return std::nullopt;  // it grew past the limit while being read
      const std::uint64_t cap = limit < SIZE_MAX ? limit + 1 : SIZE_MAX;
      content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, got + 65536)));
    }
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::nullopt;
  content.resize(got);
  return content;
}

}  // namespace qm::os
