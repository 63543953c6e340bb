#pragma once
// Writing a file others read at any moment: the bytes go to a new temporary
// file beside the target (created exclusively, never through a link, with the
// caller's mode whatever the umask, synced) that is then renamed over it, and
// the folder is synced so the rename lasts too. A reader sees the old file or
// the new one, never part of one. The target itself is replaced, a link there
// included: a caller that writes through links resolves the target first. On
// failure the temporary file is removed and the old file stays as it was.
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

// `mode`: 0644 for files other programs read, 0600 for the app's own.
std::optional<FileFailure> replaceFileWhole(const std::filesystem::path& target,
                                            std::string_view bytes, unsigned mode);

// mkdir -p with `mode` for the folders it makes, keeping the errno of the step that failed.
std::optional<FileFailure> makeFolders(const std::filesystem::path& dir, unsigned mode);

}  // namespace qm::desktop
