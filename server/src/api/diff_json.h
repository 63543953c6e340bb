#pragma once
// Writers of the diff vocabulary shared by the view, repository and branch
// replies. Each "entry" writer appends one key and its value to an object its
// caller has opened; an absent value is written as null, and a reply that wants
// no key at all leaves the call out. Record writers write a whole value.
// Nothing is reordered or changed: rows, files and commits go out as given.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "diff/diff_types.h"
#include "git/history.h"
#include "git/operations.h"
#include "http/json_fields.h"
#include "index/index_state.h"

namespace qm::diff_json {

// How far a branch view's comparison ref is behind its upstream.
struct StaleBase {
  std::string upstream;
  std::uint64_t behind = 0;
};

// One line of a preview: a row with whether it lies in the asked range.
struct PreviewLine {
  diff::LineKind k = diff::LineKind::Ctx;
  std::optional<std::uint32_t> o;
  std::optional<std::uint32_t> n;
  diff::RowText t;
  bool highlighted = false;
};

// "k": the kind's text.
void write_line_kind(json_fields::JsonObject& obj, diff::LineKind kind);
// "o" or "n" with the number; rows leave the key out when there is none.
void write_line_number(json_fields::JsonObject& obj, std::string_view key, std::uint32_t line);
// "t": a string, or [[changed 0/1, text], ...] for segmented text.
void write_row_text(json_fields::JsonObject& obj, const diff::RowText& text);

// `key`: [[1 or 0, text], ...], one pair per piece in order (1: changed or
// highlighted), always the array form even for one plain piece.
void write_joined_text(json_fields::JsonObject& obj, std::string_view key,
                       std::span<const diff::Segment> pieces);

// One row {"k","o"?,"n"?,"t","b"?}; absent keys are left out, never null.
void write_row(std::string& out, const diff::Row& row);
// The rows as an array ("[]" when empty).
void write_rows(std::string& out, std::span<const diff::Row> rows);

// The keys of a file into an open object: "path", "old_path" (when renamed),
// "status" (when given: listings of whole trees have none), "adds" and "dels"
// (when not 0), "binary" (only true). Never the rows.
void write_diff_file(json_fields::JsonObject& obj, const diff::DiffFile& file,
                     std::optional<diff::FileStatus> status);

// One commit, all ten keys always: sha, short, author, date, subject, body,
// adds, dels, parents, via_merge.
void write_commit(std::string& out, const git::CommitInfo& commit);
// "commits": the commits in the order given.
void write_commits_field(json_fields::JsonObject& obj, std::span<const git::CommitInfo> commits);
// "rows": {path: rows, ...} for every file given.
void write_rows_by_path(json_fields::JsonObject& obj, std::span<const diff::DiffFile> files);
// "index": the index state object, or null.
void write_index_field(json_fields::JsonObject& obj, const std::optional<index::IndexState>& state);
// "stale_base": {"upstream","behind"}, or null.
void write_stale_base_field(json_fields::JsonObject& obj, const std::optional<StaleBase>& stale);
// "truncated": "files", "rows" or "timeout", or null.
void write_truncation_field(json_fields::JsonObject& obj,
                            const std::optional<diff::Truncation>& truncation);
// "operation": {"kind","label","message"} ("message" left out when absent), or
// null when no operation is in progress.
void write_operation_field(json_fields::JsonObject& obj,
                           const std::optional<git::GitOperation>& operation);
// "lines": the preview's lines {"k","o"?,"n"?,"t","highlighted"}.
void write_lines_field(json_fields::JsonObject& obj, std::span<const PreviewLine> lines);

}  // namespace qm::diff_json
