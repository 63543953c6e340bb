#pragma once
// ScannedFile: one file (or symbolic link) that a working-tree walk found, as
// the index stores its metadata.
#include <cstdint>
#include <string>

namespace qm::index {

struct ScannedFile {
  // Relative to the walk root, "/"-separated, invalid UTF-8 replaced by U+FFFD
  // and every "\" turned into "/"; never empty, never beginning with "/".
  std::string path;
  std::int64_t size = 0;      // of the entry itself (a link: the link)
  std::int64_t mtime_ns = 0;  // since the Unix epoch; 0 before it
  std::int64_t ctime_ns = 0;  // since the Unix epoch, saturating

  bool operator==(const ScannedFile&) const = default;
};

}  // namespace qm::index
