#include "git/operations.h"

#include <sys/stat.h>

#include "base/api_error.h"
#include "base/utf8.h"
#include "base/whitespace.h"
#include "os/regular_file.h"

namespace qm::git {
namespace {

constexpr auto kStaleLockAge = std::chrono::seconds(120);
constexpr std::size_t kMessageMaxChars = 2000;
// The message comes first in MERGE_MSG and git's "#" block of conflicts after
// it, so the head of the file holds everything shown; the poller reads it on
// every pass, whatever size a large merge made the file.
constexpr std::size_t kMessageReadBytes = 64 * 1024;

struct Marker {
  const char* entry;
  std::string_view kind;
  std::string_view label;
  bool has_message;
};

// Tested in this order: a rebase stops on a conflicting merge and so leaves
// MERGE_HEAD behind too, and a forgotten BISECT_LOG must not hide a merge.
constexpr Marker kMarkers[] = {
    {"rebase-merge", "rebase", "Rebase in progress", false},
    {"rebase-apply", "rebase", "Rebase/apply in progress", false},
    {"MERGE_HEAD", "merge", "Merge in progress", true},
    {"CHERRY_PICK_HEAD", "cherry_pick", "Cherry-pick in progress", true},
    {"REVERT_HEAD", "revert", "Revert in progress", true},
    {"BISECT_LOG", "bisect", "Bisect in progress", false},
};

bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> pending_message(const std::filesystem::path& git_dir) {
  // Not a plain stream: a FIFO put there would block the poller's thread for
  // good, and a link to a device would never end.
  std::optional<std::string> bytes =
      os::read_regular_file_head(git_dir / "MERGE_MSG", kMessageReadBytes);
  if (!bytes) return std::nullopt;
  std::string text = base::lossy_utf8(*bytes);

  std::string kept;
  bool first = true;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() != '#') {
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    start = next;
  }
  std::string_view trimmed = base::trim_unicode_whitespace(kept);
  if (trimmed.empty()) return std::nullopt;

  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < trimmed.size() && chars < kMessageMaxChars; ++chars) {
    pos += base::decode_utf8(trimmed, pos).length;
  }
  return std::string(trimmed.substr(0, pos));
}

}  // namespace

std::optional<GitOperation> detect_operation(const std::filesystem::path& git_dir,
                                             std::chrono::system_clock::time_point now) {
  for (const Marker& marker : kMarkers) {
    if (!entry_exists(git_dir / marker.entry)) continue;
    GitOperation op{marker.kind, marker.label, std::nullopt};
    if (marker.has_message) op.message = pending_message(git_dir);
    return op;
  }

  struct stat st;
  if (::stat((git_dir / "index.lock").c_str(), &st) != 0) return std::nullopt;
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A lock dated in the future (a clock step) is taken as live rather than stale.
  if (modified > now || now - modified < kStaleLockAge) {
    return GitOperation{"lock", "Git write in progress", std::nullopt};
  }
  return std::nullopt;
}

std::optional<GitOperation> in_progress_operation(const RepoLocation& location) {
  std::filesystem::path git_dir;
  if (location.git_dir) {
    git_dir = *location.git_dir;
  } else if (auto dirs = find_git_dir(location.work_tree)) {
    git_dir = dirs->git_dir;
  } else {
    return std::nullopt;
  }
  return detect_operation(git_dir, std::chrono::system_clock::now());
}

void refuse_during_operation(const RepoLocation& location) {
  if (auto op = in_progress_operation(location)) throw ApiError::busy(std::string(op->label));
}

}  // namespace qm::git
