#pragma once
// What the blob cache holds for one (revision, path): the file's text, or no
// text when it is binary or over the byte limit it was read with.
#include <optional>
#include <string>

namespace qm::cache {

struct BlobValue {
  std::optional<std::string> text;
  // False when the revision was an abbreviation that git resolved to a commit
  // not beginning with it (a branch named like an id): such a value names no
  // fixed content, so it is served but neither stored nor cached by browsers.
  bool pinned = true;
};

}  // namespace qm::cache
