#pragma once
// Tags of one source file: the named definitions and references that a
// grammar's tags query captures (functions, methods, classes, calls, ...), each
// with the line and column span of its name. Computed on demand from the
// file's bytes and never stored.
//
// extract_tags may be called from any number of threads at once: each call owns
// its parser and query cursor, and the per-language configurations are built
// once per process on first use and shared read-only afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::index::tags {

struct Tag {
  std::string name;  // the name node's text as written
  std::string kind;  // "function", "method", "call", ... (the capture name's suffix)
  bool is_definition = false;
  std::uint32_t start_line = 0;  // 1-based; lines end at line feeds only
  std::uint32_t end_line = 0;
  std::uint32_t start_col = 0;  // 0-based, in UTF-16 code units from the line's start
  std::uint32_t end_col = 0;

  bool operator==(const Tag&) const = default;
};

// One row of the configuration table: a grammar with the queries it runs.
// TypeScript and Tsx both run the TypeScript package's queries alone.
enum class TagRow { TypeScript, Tsx, JavaScript, Python, Go, Java, C, Cpp, Ruby, Rust };
inline constexpr TagRow kAllTagRows[] = {
    TagRow::TypeScript, TagRow::Tsx, TagRow::JavaScript, TagRow::Python, TagRow::Go,
    TagRow::Java,       TagRow::C,   TagRow::Cpp,        TagRow::Ruby,   TagRow::Rust};
std::string_view row_name(TagRow row);

// The row for a file: its language id (index::language_for_path) and, for
// "typescript", whether the path ends in ".tsx" in any ASCII case. Nothing for
// a language without tags.
std::optional<TagRow> row_for(std::string_view language_id, std::string_view path);

struct TagConfig;

// The row's configuration, built on the first call (a second caller waits for
// a build under way) and kept for the life of the process; nothing when its
// queries do not compile against the pinned grammar (logged once).
const TagConfig* tags_config(TagRow row);

// The tags of `content` by the row's configuration, sorted by (start_line,
// start_col, end_col) with the generator's order kept among equals, and a tag
// equal to the one before it in place and name dropped. Nothing when the row
// has no configuration or the content does not parse.
std::optional<std::vector<Tag>> extract_tags_for_row(TagRow row, std::string_view content);

// The same, with the row chosen from the file's path (repository-relative; it
// serves only that choice). Nothing for a path without a tags row.
std::optional<std::vector<Tag>> extract_tags(std::string_view path, std::string_view content);

}  // namespace qm::index::tags
