#pragma once
// Working-tree file readers and the content policy every file view shares:
// content is shown only as text (invalid UTF-8 replaced by U+FFFD), only up to
// the caller's byte limit, and never when it looks binary.
//
// The readers never fail: read_disk_text gives nothing and read_disk_file says
// in words why. Stateless; run on blocking jobs, any number at once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/beneath.h"

namespace qm::git {

// How many leading bytes the binary test looks at.
inline constexpr std::size_t BINARY_PROBE_BYTES = 8000;

// True when a byte 0 occurs among the first 8000 bytes. Nothing else is examined.
bool looks_binary(std::string_view content);

// The text of root/rel_path, or nothing: the path leaves root (links
// resolved), the entry is gone or not a regular file, it is larger than
// `limit` bytes, or it looks binary. The name is resolved and opened in one
// step beneath root (os/beneath.h), so nothing swapped in on the way can lead
// the read out of the checkout; the open does not block (a FIFO cannot stall
// the job) and at most limit + 1 bytes are read, so a file that grows meanwhile
// cannot balloon the request.
std::optional<std::string> read_disk_text(const std::filesystem::path& root,
                                          const std::filesystem::path& rel_path,
                                          std::uint64_t limit);

// Why read_disk_text gives nothing for the same file, as shown in place of the
// content: "This file is no longer on disk.", "This is not a regular file.",
// "Too large to show: 5.0 MB. Files over 4.0 MB are listed but not opened." or
// "Binary file: there is no text to show.". Never reads the content.
std::string read_disk_file(const std::filesystem::path& root, const std::filesystem::path& rel_path,
                           std::uint64_t limit);

// What one bounded read of a working-tree file found, for callers that treat
// the refusals differently (the index marks a binary file, and stores nothing
// for the others). `text` is set for Text only.
struct DiskContent {
  enum class Kind { Text, Binary, TooLarge, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string text;  // invalid UTF-8 replaced by U+FFFD
};

// read_disk_text's reader, beneath a folder the caller opened once for many
// files. TooLarge: more than `limit` bytes, also when the file grew while it
// was read; Unreadable: gone, outside the folder, not a regular file, or a
// failing read.
DiskContent read_disk_content(const os::Folder& root, const std::filesystem::path& rel_path,
                              std::uint64_t limit);

// A byte count in megabytes of 1048576 bytes: one decimal below 10 ("4.0 MB"),
// whole numbers from 10 up ("12 MB").
std::string megabytes_text(std::uint64_t bytes);

}  // namespace qm::git
