#pragma once
// UnreadableFolder: a folder that a working-tree walk found but could not
// list (permission, descriptors used up, ...). Nothing is known of what lies
// below it, so the index pass keeps the rows stored there instead of taking
// them for vanished.
#include <string>

namespace qm::index {

struct UnreadableFolder {
  std::string path;   // record form (ScannedFile::path); "" for the walk root
  std::string error;  // why it could not be opened, for the log

  bool operator==(const UnreadableFolder&) const = default;
};

}  // namespace qm::index
