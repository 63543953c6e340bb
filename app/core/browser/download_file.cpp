/*
 * Cleans a suggested file name and claims a file for it. download_name() gives a bare name that is
 * never empty; unique_name() tries a name as it is, then the variants from numbered_name(), and
 * returns the path of the empty file it created. Cutting and numbering both find the extension
 * with extensionDot(), so they split a name by the same rule.
 */
#include "core/browser/download_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm::desktop {
namespace {

constexpr std::size_t kExtensionLimit = 32;
// Ends the search for a free name. The longest addition, " 10000", is 6 bytes, so a name of 240
// bytes grows to 246 at most.
constexpr int kLastNumber = 10000;

// The extension's dot, when the name has an extension.
std::optional<std::size_t> extensionDot(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot at the very start or end makes no extension: ".profile" and "notes." have none.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return dot;
}

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string_view cutUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The byte at the cut decides: while it continues a character, the cut moves back to that
  // character's start. "aé" is three bytes, and a limit of 2 gives "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string download_name(std::string_view suggested) {
  const auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (const char c : suggested) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) continue;
    // The test is on the name built so far, so a dot behind dropped control characters is still a
    // leading one, and ".." ends up empty.
    if (c == '.' && name.empty()) continue;
    name.push_back(c);
  }
  if (name.empty()) return "download";
  if (name.size() <= kDownloadNameLimit) return name;
  const auto dot = extensionDot(name);
  // An ending of more than 32 bytes, dot included, is treated as ordinary text and may be cut
  // away.
  if (!dot || name.size() - *dot > kExtensionLimit) {
    return std::string(cutUtf8(name, kDownloadNameLimit));
  }
  const std::string extension = name.substr(*dot);
  // A 300-byte name ending in ".pdf" keeps up to 236 bytes of its start plus the 4 of the
  // extension.
  return std::string(cutUtf8(name, kDownloadNameLimit - extension.size())) + extension;
}

std::string numbered_name(std::string_view name, int n) {
  const std::string number = " " + std::to_string(n);
  const auto dot = extensionDot(name);
  if (!dot) return std::string(name) + number;
  return std::string(name.substr(0, *dot)) + number + std::string(name.substr(*dot));
}

std::optional<std::filesystem::path> unique_name(const std::filesystem::path& folder,
                                                 std::string_view name, std::error_code& error) {
  error.clear();
  for (int n = 1; n <= kLastNumber; ++n) {
    const std::filesystem::path candidate =
        folder / (n == 1 ? std::string(name) : numbered_name(name, n));
    // O_EXCL checks and creates in one step, so no other process can take the name in between.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name is worth another number; other errors end the search at once and are
    // reported.
    if (errno != EEXIST) {
      error.assign(errno, std::generic_category());
      return std::nullopt;
    }
  }
  error = std::make_error_code(std::errc::file_exists);
  return std::nullopt;
}

std::filesystem::path downloads_folder(const std::optional<std::filesystem::path>& desktopFolder,
                                       const std::filesystem::path& home) {
  if (desktopFolder && !desktopFolder->empty()) return *desktopFolder;
  return home / "Downloads";
}

}  // namespace qm::desktop
