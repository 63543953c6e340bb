#pragma once
// The walker's fixed entry filter: dependency, build-output and cache folders,
// Xcode's index stores and nested repositories never reach the index, whatever
// the ignore files say. Applied to every entry before the walker reports it or
// descends into it; a rejected folder is skipped with everything below it.
#include <string_view>

namespace qm::index::scan {

// Rules on the entry's own name: one of the fixed names (".git", "venv",
// "node_modules", "__pycache__", ...; files and folders alike), or a folder
// whose name ends with ".noindex".
bool skipped_by_name(std::string_view name, bool is_folder);

// Names whose presence inside a folder (other than the walk root) can make
// the whole folder skipped: ".git" (any kind of entry, a link counting when
// its target exists), "Index.noindex" (a folder) and
// "Build/Intermediates.noindex" (a folder). The walker lists a folder first and
// looks these up only when the listing holds such a name.
inline constexpr std::string_view NESTED_REPO_MARKER = ".git";
inline constexpr std::string_view INDEX_STORE_MARKER = "Index.noindex";
inline constexpr std::string_view BUILD_FOLDER = "Build";
inline constexpr std::string_view BUILD_STORE_MARKER = "Build/Intermediates.noindex";

}  // namespace qm::index::scan
