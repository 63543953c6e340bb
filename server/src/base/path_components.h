#pragma once
// Paths taken apart into components the way the rest of the server compares
// them: a leading "/" is a component of its own, repeated separators, a "." inside
// or at the end and a trailing "/" are ignored, a leading "." of a relative path
// and every ".." are kept. Prefix tests on these components compare whole names,
// so "/code/ab" does not lie inside "/code/a". Pure functions; no file is read.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::base {

std::vector<std::string> path_components(const std::filesystem::path& path);

// A path made of the given components ("/" first for an absolute one).
std::filesystem::path path_from_components(std::vector<std::string>::const_iterator begin,
                                           std::vector<std::string>::const_iterator end);

// True when `path` equals `base` or lies below it, compared component by component.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// The rest of `path` below `base` (empty when they are equal), or nothing when
// `path` does not start with `base`.
std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& base);

// The path without its last component: nothing for a root folder or an empty
// path, the empty path for a single relative name ("veld-mark.db" gives "").
std::optional<std::filesystem::path> parent_path_of(const std::filesystem::path& path);

}  // namespace qm::base
