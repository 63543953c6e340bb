#pragma once
// The records a diff lives in inside the server: a DiffSet of DiffFiles, each a
// list of Rows. Made by the diff parser and the diff runs, cached and written as
// JSON by the view services. Plain values: no sharing, no locking.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::diff {

// The kind of a row; the wire text is line_kind_text().
enum class LineKind : std::uint8_t { Ctx = 0, Add = 1, Del = 2, Hunk = 3, Meta = 4 };
std::string_view line_kind_text(LineKind kind);  // "ctx", "add", "del", "hunk", "meta"

// What happened to a file; a file is Modified unless a header line says otherwise.
enum class FileStatus : std::uint8_t { Added = 0, Deleted = 1, Renamed = 2, Modified = 3 };
std::string_view file_status_text(FileStatus status);  // "added", "deleted", ...

// One piece of a highlighted row: `changed` marks characters the intra-line step
// found removed or inserted. `text` is never empty.
struct Segment {
  bool changed = false;
  std::string text;
  bool operator==(const Segment&) const = default;
};

// A row's text: plain, or segments that join to exactly that text, neighbours
// never sharing the same `changed` value. Only the intra-line step segments.
using RowText = std::variant<std::string, std::vector<Segment>>;

// The row's text as one string, whichever form it has.
std::string row_text_string(const RowText& text);

// One rendered line. Numbers by kind: ctx has both (a whole file's rows only
// `n`), add only `n`, del only `o`, hunk and meta neither.
struct Row {
  LineKind k = LineKind::Ctx;
  std::optional<std::uint32_t> o;
  std::optional<std::uint32_t> n;
  RowText t;
  std::optional<std::string> b;  // commit that last changed the line; set by the rows service
};

struct DiffFile {
  std::string path;                     // new side; the old path for a deleted file
  std::optional<std::string> old_path;  // only after a rename
  FileStatus status = FileStatus::Modified;
  // Lines the file adds and deletes as git counts them: the diff runs count
  // every line git printed, past the row limits too, whether or not it was
  // kept as a row (the parser alone counts the rows it keeps).
  std::uint32_t adds = 0;
  std::uint32_t dels = 0;
  bool binary = false;
  std::vector<Row> rows;
};

// Why a diff is incomplete; wire text by truncation_text().
enum class Truncation : std::uint8_t { Files, Rows, Timeout };
std::string_view truncation_text(Truncation reason);  // "files", "rows", "timeout"

struct DiffSet {
  std::vector<DiffFile> files;             // in git's order, then untracked files
  std::vector<std::string> added_folders;  // folders the diff brings into being
  std::optional<Truncation> truncated;     // the first reason wins

  // Records `reason` unless a reason is already recorded.
  void truncate(Truncation reason) {
    if (!truncated) truncated = reason;
  }
};

}  // namespace qm::diff
