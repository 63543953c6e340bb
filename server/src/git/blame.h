#pragma once
// Which commit last changed each line of a file at a revision, from
// "git blame --porcelain". Best effort: any failure (an untracked file, an
// unknown revision, git stopped) gives an empty map and callers show no blame.
// No text conversion program of the repository runs. Stateless; runs on
// blocking jobs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::git {

// Line number in the file at the revision (from 1) -> 40-digit commit id.
using BlameMap = std::unordered_map<std::uint32_t, std::string>;

BlameMap blame_porcelain(const std::filesystem::path& dir, std::string_view rev,
                         std::string_view path);
// The same, telling a failed blame (git could not run, was stopped, or exited
// non-zero: nothing) from a file with no lines (an empty map), so a failure is
// not kept as if it were the file's blame.
std::optional<BlameMap> try_blame_porcelain(const std::filesystem::path& dir, std::string_view rev,
                                            std::string_view path);

// Reads the porcelain output: header lines "<40 hex> <orig> <final> [count]"
// map <final> to the id; content lines (tab first) and other headers are skipped.
BlameMap parse_blame_porcelain(std::string_view text);

}  // namespace qm::git
