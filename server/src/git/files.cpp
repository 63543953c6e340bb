#include "git/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "os/beneath.h"
#include "os/regular_file.h"

namespace qm::git {
namespace {

// The entry a working-tree path names (links followed while they stay inside
// the root), opened with `flags`, and its metadata; nothing when the path
// leaves the root or the entry cannot be opened. Resolving and opening are one
// step, so a folder on the way swapped for a link out of the checkout after a
// check cannot redirect the read.
struct DiskEntry {
  os::UniqueFd fd;
  struct stat st;
};

std::optional<DiskEntry> open_entry(const os::Folder& folder, const std::filesystem::path& rel_path,
                                    int flags) {
  DiskEntry entry{folder.open(rel_path, flags), {}};
  if (!entry.fd || ::fstat(entry.fd.get(), &entry.st) != 0) return std::nullopt;
  return entry;
}

std::optional<DiskEntry> open_entry(const std::filesystem::path& root,
                                    const std::filesystem::path& rel_path, int flags) {
  return open_entry(os::Folder(root), rel_path, flags);
}

}  // namespace

bool looks_binary(std::string_view content) {
  std::string_view probe = content.substr(0, BINARY_PROBE_BYTES);
  return probe.find('\0') != std::string_view::npos;
}

DiskContent read_disk_content(const os::Folder& root, const std::filesystem::path& rel_path,
                              std::uint64_t limit) {
  using Kind = DiskContent::Kind;
  // Not blocking: a FIFO where the file was must not stall the job.
  std::optional<DiskEntry> entry = open_entry(root, rel_path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!entry || !S_ISREG(entry->st.st_mode)) return {Kind::Unreadable, {}};
  if (static_cast<std::uint64_t>(entry->st.st_size) > limit) return {Kind::TooLarge, {}};
  std::optional<std::string> content = os::read_regular_file(entry->fd, limit);
  if (!content) {
    // The read stops past the limit: a file that grew meanwhile is too large, not broken.
    struct stat now {};
    const bool grew =
        ::fstat(entry->fd.get(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) > limit;
    return {grew ? Kind::TooLarge : Kind::Unreadable, {}};
  }
  if (looks_binary(*content)) return {Kind::Binary, {}};
  return {Kind::Text, base::lossy_utf8(*content)};
}

std::optional<std::string> read_disk_text(const std::filesystem::path& root,
                                          const std::filesystem::path& rel_path,
                                          std::uint64_t limit) {
  DiskContent content = read_disk_content(os::Folder(root), rel_path, limit);
  if (content.kind != DiskContent::Kind::Text) return std::nullopt;
  return std::move(content.text);
}

std::string read_disk_file(const std::filesystem::path& root, const std::filesystem::path& rel_path,
                           std::uint64_t limit) {
  // O_PATH: a device or socket is examined, never opened.
  std::optional<DiskEntry> entry = open_entry(root, rel_path, O_PATH);
  if (!entry) return "This file is no longer on disk.";
  if (!S_ISREG(entry->st.st_mode)) return "This is not a regular file.";
  const auto size = static_cast<std::uint64_t>(entry->st.st_size);
  if (size > limit) {
    return fmt::format("Too large to show: {}. Files over {} are listed but not opened.",
                       megabytes_text(size), megabytes_text(limit));
  }
  return "Binary file: there is no text to show.";
}

std::string megabytes_text(std::uint64_t bytes) {
  double megabytes = static_cast<double>(bytes) / 1048576.0;
  if (megabytes < 10.0) return fmt::format("{:.1f} MB", megabytes);
  return fmt::format("{:.0f} MB", megabytes);
}

}  // namespace qm::git
