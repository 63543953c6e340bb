/*
 * Turns three kinds of file list (changed files, tree paths, indexed files) into one entry type,
 * and writes such entries as JSON. Each builder makes a summary without rows and passes it through
 * one shared step that derives the language and the renderer flags from the path. Choosing the
 * README is a separate pass over a finished list, and has to come before writing if its mark and
 * its place at the front are to show in the output.
 */
#include "api/diff/file_entries.h"

#include <algorithm>
#include <array>
#include <string>

#include "api/diff_json.h"
#include "base/ascii.h"
#include "index/language_for_path.h"

namespace qm::api::diff {
namespace {

// Compares bytes exactly, so the caller passes text already in lowercase and the suffixes must be
// lowercase too.
bool ends_with_any(std::string_view lower, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [lower](std::string_view s) { return lower.ends_with(s); });
}

bool markdown_lower(std::string_view lower) {
  return ends_with_any(lower, {".md", ".markdown", ".mdx"});
}
bool html_lower(std::string_view lower) {
  return ends_with_any(lower, {".html", ".htm", ".xhtml"});
}

// The flags are tested on a lowercase copy of the path, while the language lookup gets the path as
// spelled. Everything read from file.path must come before file is moved into the entry.
FileEntry flagged(qm::diff::DiffFile file, std::optional<qm::diff::FileStatus> status) {
  FileEntry entry;
  const std::string lower = base::ascii_lowercase(file.path);
  entry.lang = index::language_for_path(file.path);
  entry.md = markdown_lower(lower);
  entry.notebook = lower.ends_with(".ipynb");
  entry.html = html_lower(lower);
  entry.file = std::move(file);
  entry.status = status;
  return entry;
}

}  // namespace

std::vector<FileEntry> file_entries(std::span<const qm::diff::DiffFile> files) {
  std::vector<FileEntry> out;
  out.reserve(files.size());
  for (const qm::diff::DiffFile& f : files) {
    // Fields are set by position, so their order must match DiffFile; the final empty braces are
    // the rows, left out to avoid copying them.
    qm::diff::DiffFile summary{f.path, f.old_path, f.status, f.adds, f.dels, f.binary, {}};
    out.push_back(flagged(std::move(summary), f.status));
  }
  return out;
}

std::vector<FileEntry> path_entries(std::span<const std::string> paths) {
  std::vector<FileEntry> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    qm::diff::DiffFile summary;
    summary.path = path;
    // The summary's own status keeps its default here; the empty optional is what write_file_entry
    // passes on, so the entry counts as having no status.
    out.push_back(flagged(std::move(summary), std::nullopt));
  }
  return out;
}

std::vector<FileEntry> file_entry(std::span<const index::IndexedFile> files) {
  std::vector<FileEntry> out;
  out.reserve(files.size());
  for (const index::IndexedFile& f : files) {
    qm::diff::DiffFile summary;
    summary.path = f.path;
    summary.binary = f.binary;
    FileEntry entry = flagged(std::move(summary), std::nullopt);
    // A count of zero leaves lines unset, and the key is then missing from the JSON rather than
    // written as 0.
    if (f.lines > 0) entry.lines = f.lines;
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<int> readme_name_rank(std::string_view path) {
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  // The index in this array is the rank, so reordering the names changes which README wins.
  // "README.TXT" gives 3, while "docs/readme.md" was already turned away for its slash.
  static constexpr std::array<std::string_view, 5> kNames = {"readme.md", "readme.markdown",
                                                             "readme.rst", "readme.txt", "readme"};
  const std::string lower = base::ascii_lowercase(path);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (lower == kNames[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

void pick_readme(std::vector<FileEntry>& entries) {
  std::optional<std::size_t> best;
  int best_rank = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::optional<int> rank = readme_name_rank(entries[i].file.path);
    // The strict comparison keeps the earlier entry when ranks are equal.
    if (rank && (!best || *rank < best_rank)) {
      best = i;
      best_rank = *rank;
    }
  }
  if (!best) return;
  // The mark is set before the rotation, since best no longer points at this entry afterwards.
  // Rotating only the range up to and including it shifts the earlier entries back by one and
  // keeps their order: a.txt, README, readme.md, z.c becomes readme.md, a.txt, README, z.c.
  entries[*best].readme = true;
  std::rotate(entries.begin(), entries.begin() + static_cast<long>(*best),
              entries.begin() + static_cast<long>(*best) + 1);
}

void write_file_entry(std::string& out, const FileEntry& entry) {
  json_fields::JsonObject obj = json_fields::begin_object(out);
  diff_json::write_diff_file(obj, entry.file, entry.status);
  if (entry.lang) json_fields::write_str_field(obj, "lang", *entry.lang);
  if (entry.md) json_fields::write_bool_field(obj, "md", true);
  if (entry.notebook) json_fields::write_bool_field(obj, "notebook", true);
  if (entry.html) json_fields::write_bool_field(obj, "html", true);
  if (entry.lines) json_fields::write_i64_field(obj, "lines", *entry.lines);
  if (entry.readme) json_fields::write_bool_field(obj, "readme", true);
  json_fields::end_object(obj);
}

}  // namespace qm::api::diff
