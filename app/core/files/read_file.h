#pragma once
// Reading a whole file the app did not write itself, bounded: only a regular
// file is read (a folder, a pipe or a device is refused without blocking on
// it), and one larger than the caller's limit, at its start or while it is
// read, is refused rather than taken in part.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/files/atomic_file.h"

namespace qm::desktop {

// The file's bytes; nothing with `failure` set (when given) otherwise:
// EFBIG above `limit`, EISDIR for a folder, EINVAL for another kind of entry,
// or the errno of the step that failed.
std::optional<std::string> readFileBounded(const std::filesystem::path& file, std::size_t limit,
                                           FileFailure* failure = nullptr);

}  // namespace qm::desktop
