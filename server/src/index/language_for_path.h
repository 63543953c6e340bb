#pragma once
// The language of a file, named from its path alone: one fixed table shared by
// every reply that carries a "lang", the tag extractor and search ranking, so
// they all agree. Pure; no file-system access; any thread.
#include <optional>
#include <string_view>

namespace qm::index {

// One of 42 fixed ids ("rust", "python", "markdown", ...) for the path's file
// name (after its last "/"): whole names first (Makefile, Dockerfile,
// CMakeLists.txt, ...), then the extension after the last "." (1 to 10 bytes),
// both compared with ASCII letters lower-cased. Nothing for every other name.
std::optional<std::string_view> language_for_path(std::string_view path);

}  // namespace qm::index
