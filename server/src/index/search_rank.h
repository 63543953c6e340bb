#pragma once
// The two keys that order search results: how well a file's name or path
// holds the terms, and what kind of file it is (source before prose, prose
// before data, generated output and logs last). Smaller sorts first; files
// are ordered by name key, then rank, with a stable sort. Pure; any thread.
#include <span>
#include <string>
#include <string_view>

namespace qm::index::search {

// 3: minified, maps, locks, logs, outputs, tables, sums, snapshots, goldens,
// binary dumps; 2: JSON, XML, plists; 0: a language other than plaintext and
// markdown; 1: everything else. The name is compared with ASCII letters folded.
int file_rank(std::string_view path);

// 0: every term occurs in the file name (after the last "/"); 1: every term in
// the path; 2: otherwise; 0 with no terms. Both sides lower-cased with the full
// Unicode mapping.
int name_match_key(std::string_view path, std::span<const std::string> terms);

// The full Unicode lower-casing used for paths and terms here (ASCII text
// takes a fast path with the same result).
std::string lowercase_text(std::string_view text);

}  // namespace qm::index::search
