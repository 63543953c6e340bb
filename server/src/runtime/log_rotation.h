#pragma once
// The file move behind logging::rotate_stdout_above (log.h): standard output's
// file, when it is a regular file opened for appending under a name that still
// names it, is renamed "<name>.1" (replacing the one before) once it holds more
// than `above` bytes, and a new file of the old name, with the old one's mode,
// takes its place as standard output, and as standard error when that shared
// the file. The caller holds the stdout lock and has flushed stdout's buffer.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qm::logging {

// The path of the older generation when the file was rotated; nothing when
// there was no such file, it was not that large, or a step failed (then
// writing goes on where it did).
std::optional<std::filesystem::path> rotate_appended_stdout(std::uint64_t above);

}  // namespace qm::logging
