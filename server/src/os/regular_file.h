#pragma once
// Reading a file from a place others write to (a working tree, git's own
// folders): what sits there may have been swapped for a FIFO or a device since
// it was listed, or may be huge or growing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::os {

// The content of `path` when it is a regular file of at most `limit` bytes;
// nothing when it cannot be opened or read, is anything else (opening does not
// block, so a FIFO cannot stall the caller), or is, or grows while read, larger
// than `limit`. At most limit + 1 bytes are read. Safe from any thread.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::uint64_t limit);

}  // namespace qm::os
