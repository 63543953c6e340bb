#pragma once
// Reading a file from a place others write to (a working tree, git's own
// folders): what sits there may have been swapped for a FIFO or a device since
// it was listed, or may be huge or growing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "os/unique_fd.h"

namespace qm::os {

// The content of `path` when it is a regular file of at most `limit` bytes;
// nothing when it cannot be opened or read, is anything else (never opened:
// a FIFO or a device is left alone; an entry swapped for one after that check
// is opened without blocking and refused), or is, or grows while read, larger
// than `limit`. At most limit + 1 bytes are read. Safe from any thread.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::uint64_t limit);

// The same for a file opened by the caller (without blocking, so a FIFO could
// not stall the open); read from where its offset stands.
std::optional<std::string> read_regular_file(const UniqueFd& fd, std::uint64_t limit);

// The first `max_bytes` bytes of `path` (all of it when shorter) when it is a
// regular file; nothing when it cannot be opened or read or is anything else.
// For files whose useful part comes first, so a huge one costs no more than
// its head. Safe from any thread.
std::optional<std::string> read_regular_file_head(const std::filesystem::path& path,
                                                  std::size_t max_bytes);

}  // namespace qm::os
