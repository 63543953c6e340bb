#include "os/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "os/unique_fd.h"

namespace qm::os {

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::uint64_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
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
