#pragma once
// The one rule that decides whether a path named in a request (or by git) stays
// inside a folder. Symbolic links, "." and ".." are resolved against the real file
// system, so neither "../x" nor a link inside the folder that points out of it
// gets through. Safe from any thread; reads only file-system metadata.
#include <filesystem>
#include <optional>

namespace qm::base {

// The path of `rel` inside `root`: the canonical parent folder joined with the
// last component of root/rel, or nothing when it would leave the canonical root
// (or `rel` is empty, absolute, ".", ends in "..", or its parent does not exist).
// The last component need not exist; when it does and is a link, its target must
// lie inside too, and the link's own path (not the target) is returned.
std::optional<std::filesystem::path> canonical_path_within(const std::filesystem::path& root,
                                                           const std::filesystem::path& rel);

// realpath(3): nothing when the path cannot be resolved.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

}  // namespace qm::base
