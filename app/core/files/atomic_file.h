#pragma once
// Writing a file others read at any moment: the bytes go to a new temporary
// file beside the target (created exclusively, never through a link, mode
// 0644, synced) that is then renamed over it, so a reader sees the old file or
// the new one, never part of one. On failure the temporary file is removed and
// the old file stays as it was.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

struct FileFailure {
  int error = 0;               // errno
  std::filesystem::path path;  // where it happened
  // "<path>: <strerror>"
  std::string description() const;
};

std::optional<FileFailure> replaceFileWhole(const std::filesystem::path& target,
                                            std::string_view bytes);

// mkdir -p with `mode` for the folders it makes, keeping the errno of the step that failed.
std::optional<FileFailure> makeFolders(const std::filesystem::path& dir, unsigned mode);

}  // namespace qm::desktop
