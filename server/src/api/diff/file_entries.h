#pragma once
// The file entries of a view's diff reply: each file's summary with the flags
// the page needs to pick a renderer (language, Markdown, notebook, HTML), and
// the choice of the README shown first in tree-like views. Pure; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diff/diff_types.h"
#include "http/json_fields.h"
#include "index/file_list.h"

namespace qm::api::diff {

struct FileEntry {
  qm::diff::DiffFile file;                     // the summary: never any rows
  std::optional<qm::diff::FileStatus> status;  // absent for whole-tree listings
  std::optional<std::string_view> lang;
  bool md = false;
  bool notebook = false;
  bool html = false;
  std::optional<std::int64_t> lines;  // disk views only, and only above 0
  bool readme = false;
};

// Changed files (their rows are not copied) -> entries with a status.
std::vector<FileEntry> file_entries(std::span<const qm::diff::DiffFile> files);
// Paths of a tree listing -> entries with only a path.
std::vector<FileEntry> path_entries(std::span<const std::string> paths);
// Files of the code index -> entries with "lines" above 0 and the binary flag.
std::vector<FileEntry> file_entry(std::span<const index::IndexedFile> files);

// The rank of a top-level README name (readme.md 0, .markdown 1, .rst 2,
// .txt 3, bare 4; case ignored); nothing for any other path.
std::optional<int> readme_name_rank(std::string_view path);
// Moves the best-ranked README (the first of equal rank) to the front and marks it.
void pick_readme(std::vector<FileEntry>& entries);

// One entry's object: the file's keys, then "lang", "md", "notebook", "html",
// "lines" and "readme", each only when set.
void write_file_entry(std::string& out, const FileEntry& entry);

}  // namespace qm::api::diff
