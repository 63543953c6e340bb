/*
 * Creates the run's secret, stores it in a private file and compares it with what a client sent.
 * makeToken() gathers 32 random bytes and spells them as hex; writeToken() leaves either the whole
 * token in the file or an error text for the caller; sameSecret() compares without stopping early.
 */
#include "core/automation_framing/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace qm::desktop::automation {

std::optional<std::string> makeToken() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  // getrandom() may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from got until the array is full.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high four bits come first: 0xa7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::string> writeToken(const std::filesystem::path& file, std::string_view token) {
  // A fresh file (O_EXCL after the unlink): an earlier file or a link planted
  // at the name can neither keep wider permissions nor redirect the write.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return std::system_category().message(errno);
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::system_category().message(errno);
  std::size_t written = 0;
  int error = 0;
  while (written < token.size()) {
    // write() may take only part of the text; the next pass resumes after the bytes already
    // written.
    const ssize_t n = ::write(fd, token.data() + written, token.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // Closing can report a write failure too, but an earlier error is kept as the one to return. Any
  // error then removes the incomplete file.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(file.c_str());
    return std::system_category().message(error);
  }
  return std::nullopt;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // The length difference is recorded up front because the shorter text is padded with zeros
  // below; without it, a text and the same text with a trailing zero byte would compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences accumulate instead of ending the loop: "ab" and "ac" leave 0x62 ^ 0x63 = 1, and
    // no later byte can clear that bit.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace qm::desktop::automation
