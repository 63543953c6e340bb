#pragma once
// The unified diff parser: turns git's diff output ("diff"/"show" with
// --no-color and context lines) into a DiffSet one line at a time, so a diff can
// be parsed while git writes it and cut off when a limit is reached. Also turns
// the text of a whole file into rows of the same shape.
//
// A DiffParser belongs to one parse on one thread. It never fails: lines it
// does not recognise are context rows, and reaching a limit is reported in the
// result's `truncated`, never as an error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diff/diff_types.h"
#include "diff/intraline.h"
#include "diff/intraline_jobs.h"

namespace qm::diff {

// Absent limits do not limit.
struct ParseLimits {
  std::optional<std::uint64_t> max_files;      // most files in the result
  std::optional<std::uint64_t> max_rows;       // most rows in all files together
  std::optional<std::uint64_t> max_file_rows;  // most rows kept in one file
  // Most bytes of row text kept in one file. A row that would pass it cuts the
  // file there: that row and every later one of the file are dropped, and one
  // "meta" row says why. A line longer than this needs only this many bytes
  // (and two more) handed in to be recognised, so a runner never has to hold
  // more of a line than that.
  std::optional<std::uint64_t> max_file_bytes;
};

// The "meta" row of a file cut by max_file_bytes.
std::string byte_cut_notice(std::uint64_t max_file_bytes);

class DiffParser {
 public:
  // With `intraline_helpers` above zero, closed files are marked by up to that
  // many helper threads while the parse reads on (IntralineJobs); the result
  // is the same either way.
  explicit DiffParser(ParseLimits limits = {}, std::size_t intraline_helpers = 0);

  // Feeds one line of git's output, without its line break. Gives false once the
  // parser has stopped at a limit; the caller then feeds nothing more (and kills
  // git). Lines fed after a stop are ignored.
  bool parse_line(std::string_view line);

  // Closes the current file and gives the result; the parser is spent.
  DiffSet finish();

 private:
  void begin_file(std::string_view rest);
  void close_file();
  void hand_over_piece();
  void make_room(std::uint64_t rows);
  void push_row(LineKind kind, std::optional<std::uint32_t> old_no,
                std::optional<std::uint32_t> new_no, std::string_view text);
  bool header_line(std::string_view line);
  void hunk_header(std::string_view line);
  void content_line(std::string_view line);

  ParseLimits limits_;
  std::vector<DiffFile> files_;
  std::optional<DiffFile> current_;
  // The current file's rows not yet handed on to be marked.
  PendingRows pending_;
  std::uint32_t old_line_ = 0;
  std::uint32_t new_line_ = 0;
  // Lines the current hunk still holds on each side, read from its header.
  // While either is above zero a line that begins with "+" or "-" is content,
  // even when it looks like a "+++ " or "--- " header.
  std::uint64_t old_left_ = 0;
  std::uint64_t new_left_ = 0;
  std::uint64_t total_rows_ = 0;
  std::uint64_t file_bytes_ = 0;  // row text held for the current file
  // Rows the current file holds, and of them "add" and "del" rows: counted as
  // they come, since its first rows may already be marked apart (below).
  std::uint64_t file_rows_ = 0;
  std::uint32_t file_adds_ = 0;
  std::uint32_t file_dels_ = 0;
  bool file_cut_ = false;
  bool file_byte_cut_ = false;  // the rest of the current file is dropped
  bool stopped_ = false;
  std::optional<Truncation> truncated_;
  std::unique_ptr<IntralineJobs> intraline_;  // absent: files are marked as they close
};

// A hunk header's ranges. A range without a count has length 1.
struct HunkRange {
  std::uint32_t old_start = 0;
  std::uint32_t new_start = 0;
  std::optional<std::uint32_t> old_length;  // nothing when the count cannot be read
  std::optional<std::uint32_t> new_length;
};

// The starts and lengths of "@@ -a,b +c,d @@ ..."; nothing when the starts
// cannot be read.
std::optional<HunkRange> parse_hunk_range(std::string_view line);

// (old start, new start) of a hunk header; nothing when it cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_hunk_header(std::string_view line);

// The path named by a "--- " or "+++ " line, given the text after those four
// bytes: nothing for /dev/null, without a leading "a/" or "b/".
std::optional<std::string> header_path(std::string_view text);

// A path as git prints it in a header, quoted (C-style escapes, octal bytes)
// or not (ending at a tab), made plain. Invalid UTF-8 becomes U+FFFD.
std::string unquote_path(std::string_view text);

// The DiffSet of a whole diff held in memory, without limits. Lines end at
// "\n"; a carriage return before it stays part of the line.
DiffSet parse_unified_diff(std::string_view text);

// The rows of a whole file: "ctx" rows numbered on the new side from 1.
std::vector<Row> split_lines(std::string_view text);

}  // namespace qm::diff
