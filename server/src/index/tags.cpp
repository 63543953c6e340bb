/*
 * Turns a file's path and bytes into tags: picks a grammar row, builds that row's query
 * configuration on first use and runs the tag generator over the bytes. A path goes through
 * language_for_path and row_for to a TagRow, while a caller that already has its row, such as
 * TagStore, enters at extract_tags_for_row. Both routes meet in tags_config, whose slots, one per
 * row, are shared between threads: written once, then only read. A missing language, row or
 * configuration ends the route early with nullopt, which is not the same as an empty tag list.
 */
#include "index/tags.h"

#include <tree_sitter/api.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "base/ascii.h"
#include "index/language_for_path.h"
#include "index/tag_config.h"
#include "index/tag_generator.h"
#include "index/tag_queries.h"
#include "index/tags_seams.h"
#include "runtime/log.h"

extern "C" {
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

namespace qm::index::tags {

namespace {

constexpr std::string_view kTarget = "veld_mark::index::tags";
// Sizes the arrays indexed by a TagRow's numeric value, so kAllTagRows has to list every
// enumerator: Rust is 9 and needs ten elements.
constexpr std::size_t kRowCount = std::size(kAllTagRows);

struct RowSource {
  std::string_view name;  // also the embedded query folder
  const TSLanguage* (*language)();
};

RowSource row_source(TagRow row) {
  switch (row) {
    case TagRow::TypeScript:
      return {"typescript", tree_sitter_typescript};
    case TagRow::Tsx:
      return {"tsx", tree_sitter_tsx};
    case TagRow::JavaScript:
      return {"javascript", tree_sitter_javascript};
    case TagRow::Python:
      return {"python", tree_sitter_python};
    case TagRow::Go:
      return {"go", tree_sitter_go};
    case TagRow::Java:
      return {"java", tree_sitter_java};
    case TagRow::C:
      return {"c", tree_sitter_c};
    case TagRow::Cpp:
      return {"cpp", tree_sitter_cpp};
    case TagRow::Ruby:
      return {"ruby", tree_sitter_ruby};
    case TagRow::Rust:
      return {"rust", tree_sitter_rust};
  }
  // Reached only by a value outside the enumerators, as every case returns.
  return {"", nullptr};
}

// Only the rows whose packages ship a locals query the tag semantics rely on
// run it: the others' locals files (where shipped) serve highlighting.
bool runs_locals(TagRow row) {
  return row == TagRow::TypeScript || row == TagRow::Tsx || row == TagRow::JavaScript ||
         row == TagRow::Ruby;
}

std::atomic<std::uint64_t> g_builds[kRowCount];

// A null `config` after `once` has run means the build failed, and that result is kept: later
// calls do not try again.
struct Slot {
  std::once_flag once;
  const TagConfig* config = nullptr;
};
std::array<Slot, kRowCount> g_slots;

const TagConfig* build_row(TagRow row) {
  // Relaxed is enough for a bare count; call_once is what makes the finished configuration visible
  // to other threads.
  g_builds[static_cast<std::size_t>(row)].fetch_add(1, std::memory_order_relaxed);
  const RowSource source = row_source(row);
  const std::optional<QueryTexts> texts = shipped_queries(source.name);
  if (!texts) return nullptr;
  const std::string_view locals = runs_locals(row) ? texts->locals : std::string_view();
  BuiltConfig built = build_tag_config(source.language(), locals, texts->tags);
  if (built.error) {
    // Replies stay as they were (no tags for the language); the line makes a
    // broken pin visible instead of leaving it behind empty tag lists.
    logging::write(logging::Level::Error, kTarget, "tag configuration does not compile",
                   {{"row", std::string(source.name)},
                    {"error", built.error->what},
                    {"offset", std::to_string(built.error->offset)}});
    return nullptr;
  }
  // Kept for the life of the process.
  return built.config.release();
}

}  // namespace

std::string_view row_name(TagRow row) { return row_source(row).name; }

std::optional<TagRow> row_for(std::string_view language_id, std::string_view path) {
  if (language_id == "typescript") {
    // The size test comes first because substr would throw on a path shorter than four bytes.
    // "App.TSX" is lowercased to ".tsx" and gives Tsx.
    const bool tsx =
        path.size() >= 4 && base::ascii_lowercase(path.substr(path.size() - 4)) == ".tsx";
    return tsx ? TagRow::Tsx : TagRow::TypeScript;
  }
  // Tsx is skipped here, so a language id of "tsx" finds no row; only a "typescript" id with a
  // matching path leads to it.
  for (TagRow row : kAllTagRows) {
    if (row != TagRow::Tsx && row_source(row).name == language_id) return row;
  }
  return std::nullopt;
}

const TagConfig* tags_config(TagRow row) {
  Slot& slot = g_slots[static_cast<std::size_t>(row)];
  // If build_row throws, the flag stays unset and the next caller builds again, which adds to the
  // row's build count.
  std::call_once(slot.once, [&slot, row] { slot.config = build_row(row); });
  return slot.config;
}

std::optional<std::vector<Tag>> extract_tags_for_row(TagRow row, std::string_view content) {
  const TagConfig* config = tags_config(row);
  if (config == nullptr) return std::nullopt;
  return generate_tags(*config, content);
}

std::optional<std::vector<Tag>> extract_tags(std::string_view path, std::string_view content) {
  const std::optional<std::string_view> language = language_for_path(path);
  if (!language) return std::nullopt;
  const std::optional<TagRow> row = row_for(*language, path);
  if (!row) return std::nullopt;
  return extract_tags_for_row(*row, content);
}

namespace seams {
std::uint64_t config_builds(TagRow row) {
  return g_builds[static_cast<std::size_t>(row)].load(std::memory_order_relaxed);
}
}  // namespace seams

}  // namespace qm::index::tags
