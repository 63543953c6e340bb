#pragma once
// IgnoreStack: the ignore files that apply to the entries of one folder during
// a walk, and their precedence. For a path, the first source with a rule that
// matches decides:
//   1. ".ignore" files, from the path's own folder up to the walk root;
//   2. ".gitignore" files, in the same order;
//   3. the repository's "info/exclude".
// Within a file the last matching rule decides (IgnoreFile). Nothing above the
// walk root and no per-user excludes take part.
//
// A value: copies share the immutable levels, so the sub-folders of a folder
// share its stack, and any thread may read it.
#include <memory>
#include <string_view>

#include "index/ignore_file.h"

namespace qm::index {

class IgnoreStack {
 public:
  IgnoreStack() = default;
  // The stack of the walk root's level, with the repository's exclude rules
  // (or none).
  explicit IgnoreStack(std::shared_ptr<const IgnoreFile> exclude) : exclude_(std::move(exclude)) {}

  // The stack one folder deeper, holding that folder's own files (either may
  // be empty). Gives this stack unchanged when both are empty.
  IgnoreStack with_folder(IgnoreFile dot_ignore, IgnoreFile gitignore) const;

  // `path` relative to the walk root.
  bool ignored(std::string_view path, bool is_folder) const;

 private:
  struct Level {
    std::shared_ptr<const Level> parent;
    IgnoreFile dot_ignore;
    IgnoreFile gitignore;
  };
  std::shared_ptr<const Level> top_;
  std::shared_ptr<const IgnoreFile> exclude_;
};

}  // namespace qm::index
