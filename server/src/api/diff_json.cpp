/*
 * Turns diff rows, files, commits and reply details into JSON text, appended to a string the
 * caller owns. Functions that take a JsonObject add keys to an object already open, while those
 * that take a string write one complete value and so can serve as element writers for arrays. The
 * larger ones are built from the smaller: rows by path use the row list, which uses the single
 * row, which shares its leading keys with preview lines. No state is kept between calls.
 */
#include "api/diff_json.h"

#include <variant>

#include "api/tree/tree.h"

namespace qm::diff_json {

using json_fields::JsonObject;

void write_line_kind(JsonObject& obj, diff::LineKind kind) {
  json_fields::write_str_field(obj, "k", diff::line_kind_text(kind));
}

void write_line_number(JsonObject& obj, std::string_view key, std::uint32_t line) {
  json_fields::write_u32_field(obj, key, line);
}

void write_row_text(JsonObject& obj, const diff::RowText& text) {
  if (const auto* plain = std::get_if<std::string>(&text)) {
    json_fields::write_str_field(obj, "t", *plain);
    // Without this return the std::get below would throw, since the variant holds the plain
    // string.
    return;
  }
  write_joined_text(obj, "t", std::get<std::vector<diff::Segment>>(text));
}

void write_joined_text(JsonObject& obj, std::string_view key,
                       std::span<const diff::Segment> pieces) {
  json_fields::write_array_field(obj, key, pieces,
                                 [](std::string& out, const diff::Segment& piece) {
                                   // The opening bracket, the flag and the comma are fixed text;
                                   // only the piece itself is escaped. An unchanged "a" followed
                                   // by a changed "b" gives [[0,"a"],[1,"b"]].
                                   out.append(piece.changed ? "[1," : "[0,");
                                   json_fields::write_escaped_str(out, piece.text);
                                   out.push_back(']');
                                 });
}

namespace {

// The keys a row and a preview line share, in their order.
void write_line_entries(JsonObject& obj, diff::LineKind k, std::optional<std::uint32_t> o,
                        std::optional<std::uint32_t> n, const diff::RowText& t) {
  write_line_kind(obj, k);
  // Presence decides, not the value. A row with only n = 12 gets "k", "n":12 and "t", with no "o"
  // at all.
  if (o) write_line_number(obj, "o", *o);
  if (n) write_line_number(obj, "n", *n);
  write_row_text(obj, t);
}

}  // namespace

void write_row(std::string& out, const diff::Row& row) {
  JsonObject obj = json_fields::begin_object(out);
  write_line_entries(obj, row.k, row.o, row.n, row.t);
  // Follows the shared keys because preview lines have no such field.
  if (row.b) json_fields::write_str_field(obj, "b", *row.b);
  json_fields::end_object(obj);
}

void write_rows(std::string& out, std::span<const diff::Row> rows) {
  out.push_back('[');
  // Each row opens an object of its own and knows nothing of its neighbours, so the commas are
  // placed here: three rows get two, one row gets none.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_row(out, rows[i]);
  }
  out.push_back(']');
}

void write_diff_file(JsonObject& obj, const diff::DiffFile& file,
                     std::optional<diff::FileStatus> status) {
  json_fields::write_str_field(obj, "path", file.path);
  if (file.old_path) json_fields::write_str_field(obj, "old_path", *file.old_path);
  if (status) json_fields::write_file_status_field(obj, diff::file_status_text(*status));
  // Zero counts and a false binary flag are left out to keep long file lists short, so a reader
  // must take a missing key as 0 or false.
  if (file.adds != 0) json_fields::write_u32_field(obj, "adds", file.adds);
  if (file.dels != 0) json_fields::write_u32_field(obj, "dels", file.dels);
  if (file.binary) json_fields::write_bool_field(obj, "binary", true);
}

void write_commit(std::string& out, const git::CommitInfo& commit) {
  JsonObject obj = json_fields::begin_object(out);
  json_fields::write_str_field(obj, "sha", commit.sha);
  json_fields::write_str_field(obj, "short", commit.short_id);
  json_fields::write_str_field(obj, "author", commit.author);
  json_fields::write_str_field(obj, "date", commit.date);
  json_fields::write_str_field(obj, "subject", commit.subject);
  json_fields::write_str_field(obj, "body", commit.body);
  // Unlike in a file entry, counts of 0 are written here too.
  json_fields::write_i64_field(obj, "adds", commit.adds);
  json_fields::write_i64_field(obj, "dels", commit.dels);
  json_fields::write_str_list_field(obj, "parents", commit.parents);
  json_fields::write_bool_field(obj, "via_merge", commit.via_merge);
  json_fields::end_object(obj);
}

void write_commits_field(JsonObject& obj, std::span<const git::CommitInfo> commits) {
  // write_commit is passed as the element writer, so its signature has to stay a string to append
  // to and one commit.
  json_fields::write_array_field(obj, "commits", commits, write_commit);
}

void write_rows_by_path(JsonObject& obj, std::span<const diff::DiffFile> files) {
  json_fields::write_object_field(obj, "rows", [files](JsonObject& by_path) {
    for (const diff::DiffFile& file : files) {
      // The key must be followed at once by its value, which write_rows appends directly to the
      // same buffer. Paths are not checked for repeats: the same path given twice would give the
      // key twice.
      json_fields::write_key(by_path, file.path);
      write_rows(by_path.out, file.rows);
    }
  });
}

void write_index_field(JsonObject& obj, const std::optional<index::IndexState>& state) {
  if (!state) {
    json_fields::write_null_field(obj, "index");
    return;
  }
  // Writes the key alone; write_index_state then supplies the whole value, so nothing may be
  // written between the two.
  json_fields::write_key(obj, "index");
  api::tree::write_index_state(obj.out, *state);
}

void write_stale_base_field(JsonObject& obj, const std::optional<StaleBase>& stale) {
  if (!stale) {
    json_fields::write_null_field(obj, "stale_base");
    return;
  }
  json_fields::write_object_field(obj, "stale_base", [&stale](JsonObject& inner) {
    json_fields::write_str_field(inner, "upstream", stale->upstream);
    json_fields::write_u64_field(inner, "behind", stale->behind);
  });
}

void write_truncation_field(JsonObject& obj, const std::optional<diff::Truncation>& truncation) {
  if (!truncation) {
    json_fields::write_null_field(obj, "truncated");
    return;
  }
  json_fields::write_str_field(obj, "truncated", diff::truncation_text(*truncation));
}

void write_operation_field(JsonObject& obj, const std::optional<git::GitOperation>& operation) {
  if (!operation) {
    json_fields::write_null_field(obj, "operation");
    return;
  }
  json_fields::write_object_field(obj, "operation", [&](JsonObject& inner) {
    json_fields::write_str_field(inner, "kind", operation->kind);
    json_fields::write_str_field(inner, "label", operation->label);
    // Inside the object an absent message is left out, whereas an absent operation as a whole is
    // written as null.
    if (operation->message) json_fields::write_str_field(inner, "message", *operation->message);
  });
}

void write_lines_field(JsonObject& obj, std::span<const PreviewLine> lines) {
  json_fields::write_array_field(
      obj, "lines", lines, [](std::string& out, const PreviewLine& line) {
        JsonObject item = json_fields::begin_object(out);
        write_line_entries(item, line.k, line.o, line.n, line.t);
        // Written even when false, unlike a file's "binary", so every preview line has this key.
        json_fields::write_bool_field(item, "highlighted", line.highlighted);
        json_fields::end_object(item);
      });
}

}  // namespace qm::diff_json
