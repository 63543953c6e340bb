#include "diff/diff_parser.h"

#include <algorithm>

#include "base/decimal.h"
#include "base/utf8.h"
#include "base/whitespace.h"

namespace qm::diff {
namespace {

// Rows of a long file handed on to be marked at once (IntralineJobs).
constexpr std::uint64_t kPieceRows = 4096;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Decimal u32 with an optional leading "+"; nothing else may appear.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  return base::parse_decimal<std::uint32_t>(s);
}

// The next word of `s` (separated by Unicode white space), advancing `s` past it.
std::string_view next_word(std::string_view& s) {
  const auto space_at = [&](std::size_t pos, std::size_t& len) {
    const auto step = base::decode_utf8(s, pos);
    len = step.length;
    return step.valid && base::is_unicode_whitespace(step.code_point);
  };
  std::size_t pos = 0, len = 0;
  while (pos < s.size() && space_at(pos, len)) pos += len;
  const std::size_t start = pos;
  while (pos < s.size() && !space_at(pos, len)) pos += len;
  std::string_view word = s.substr(start, pos - start);
  s.remove_prefix(pos);
  return word;
}

struct Range {
  std::optional<std::uint32_t> start;
  std::optional<std::uint32_t> length;
};

Range parse_range(std::string_view word, char sign) {
  while (!word.empty() && word.front() == sign) word.remove_prefix(1);
  const std::size_t comma = word.find(',');
  Range r;
  r.start = parse_u32(word.substr(0, comma));
  r.length = comma == std::string_view::npos ? std::optional<std::uint32_t>(1)
                                             : parse_u32(word.substr(comma + 1));
  return r;
}

}  // namespace

std::optional<HunkRange> parse_hunk_range(std::string_view line) {
  if (line.size() < 2) return std::nullopt;
  std::string_view rest = line.substr(2);
  const std::size_t close = rest.find("@@");
  if (close == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, close);
  const std::string_view old_word = next_word(rest);
  const std::string_view new_word = next_word(rest);
  if (old_word.empty() || new_word.empty()) return std::nullopt;
  const Range old_range = parse_range(old_word, '-');
  const Range new_range = parse_range(new_word, '+');
  if (!old_range.start || !new_range.start) return std::nullopt;
  return HunkRange{*old_range.start, *new_range.start, old_range.length, new_range.length};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_hunk_header(std::string_view line) {
  const auto range = parse_hunk_range(line);
  if (!range) return std::nullopt;
  return std::make_pair(range->old_start, range->new_start);
}

std::string unquote_path(std::string_view text) {
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty() || text.front() != '"') {
    return std::string(text.substr(0, text.find('\t')));
  }
  std::string bytes;
  bytes.reserve(text.size());
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') break;
    if (c != '\\') {
      bytes += c;
      ++i;
      continue;
    }
    if (++i >= text.size()) break;  // a backslash at the very end ends the name
    const char e = text[i];
    if (e >= '0' && e <= '7') {
      unsigned value = 0;
      for (int n = 0; n < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++n, ++i) {
        value = value * 8 + static_cast<unsigned>(text[i] - '0');
      }
      bytes += static_cast<char>(value & 0xFF);
      continue;
    }
    bytes += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    ++i;
  }
  return base::is_valid_utf8(bytes) ? bytes : base::lossy_utf8(bytes);
}

std::optional<std::string> header_path(std::string_view text) {
  std::string path = unquote_path(text);
  if (path == "/dev/null") return std::nullopt;
  if (starts_with(path, "a/") || starts_with(path, "b/")) path.erase(0, 2);
  return path;
}

DiffParser::DiffParser(ParseLimits limits, std::size_t intraline_helpers) : limits_(limits) {
  if (intraline_helpers > 0) intraline_ = std::make_unique<IntralineJobs>(intraline_helpers);
}

bool DiffParser::parse_line(std::string_view line) {
  if (stopped_) return false;
  if (starts_with(line, "diff --git ")) {
    close_file();
    if (limits_.max_files && files_.size() >= *limits_.max_files) {
      if (!truncated_) truncated_ = Truncation::Files;
      stopped_ = true;
      return false;
    }
    begin_file(line.substr(11));
    return true;
  }
  if (!current_) return true;

  const bool in_hunk = old_left_ > 0 || new_left_ > 0;
  const char first = line.empty() ? '\0' : line.front();
  if (first == ' ' || (in_hunk && (first == '+' || first == '-'))) {
    content_line(line);  // the common case, and content that looks like a header
  } else if (!header_line(line)) {
    if (first == '@' && starts_with(line, "@@")) {
      hunk_header(line);
    } else {
      content_line(line);
    }
  }

  if (limits_.max_rows && total_rows_ >= *limits_.max_rows) {
    if (!truncated_) truncated_ = Truncation::Rows;
    close_file();
    stopped_ = true;
    return false;
  }
  return true;
}

// Rules for the lines between hunks that describe the file; true when the line
// was one of them (used or deliberately ignored).
bool DiffParser::header_line(std::string_view line) {
  DiffFile& file = *current_;
  switch (line.empty() ? '\0' : line.front()) {
    case 'n':
      if (starts_with(line, "new file mode")) {
        file.status = FileStatus::Added;
        return true;
      }
      return starts_with(line, "new mode");
    case 'd':
      if (starts_with(line, "deleted file mode")) {
        file.status = FileStatus::Deleted;
        return true;
      }
      return starts_with(line, "dissimilarity index");
    case 'r':
      if (starts_with(line, "rename from ")) {
        file.old_path = unquote_path(line.substr(12));
        file.status = FileStatus::Renamed;
        return true;
      }
      if (starts_with(line, "rename to ")) {
        file.path = unquote_path(line.substr(10));
        return true;
      }
      return false;
    case 'B':
    case 'G':
      if (starts_with(line, "Binary files") || starts_with(line, "GIT binary patch")) {
        file.binary = true;
        push_row(LineKind::Meta, std::nullopt, std::nullopt, line);
        return true;
      }
      return false;
    case '+':
      if (starts_with(line, "+++ ")) {
        if (auto path = header_path(line.substr(4))) current_->path = std::move(*path);
        return true;
      }
      return false;
    case '-':
      if (starts_with(line, "--- ")) {
        // A deleted file is named by its old side; for the others "+++ " decides.
        if (file.status == FileStatus::Deleted) {
          if (auto path = header_path(line.substr(4))) current_->path = std::move(*path);
        }
        return true;
      }
      return false;
    case 'i':
      return starts_with(line, "index ");
    case 'o':
      return starts_with(line, "old mode");
    case 's':
      return starts_with(line, "similarity index");
    case 'c':
      return starts_with(line, "copy from") || starts_with(line, "copy to");
    default:
      return false;
  }
}

void DiffParser::hunk_header(std::string_view line) {
  const auto range = parse_hunk_range(line);
  if (range) {
    old_line_ = range->old_start;
    new_line_ = range->new_start;
  }
  // Without readable lengths the hunk cannot be counted; its lines then follow
  // the header rules like any line between hunks.
  const bool counted = range && range->old_length && range->new_length;
  old_left_ = counted ? *range->old_length : 0;
  new_left_ = counted ? *range->new_length : 0;
  make_room(1 + old_left_ + new_left_);
  push_row(LineKind::Hunk, std::nullopt, std::nullopt, line);
}

// Room for `rows` more rows of the current file, as a hunk's header counts
// them (context lines twice, so at most that many): the records of a file's
// rows then grow once per hunk at most. Never more than the limits let the
// file keep, nor more than one piece handed on to be marked, so a header that
// claims billions of lines reserves nothing unusual.
void DiffParser::make_room(std::uint64_t rows) {
  constexpr std::uint64_t kMostAtOnce = 1 << 16;
  std::uint64_t room = std::min(rows, intraline_ ? kPieceRows : kMostAtOnce);
  const auto left = [](std::optional<std::uint64_t> limit, std::uint64_t used) {
    return limit ? *limit - std::min(*limit, used) + 1 : UINT64_MAX;
  };
  room = std::min(
      {room, left(limits_.max_file_rows, file_rows_), left(limits_.max_rows, total_rows_)});
  pending_.make_room(static_cast<std::size_t>(room));
}

void DiffParser::content_line(std::string_view line) {
  const char first = line.empty() ? '\0' : line.front();
  if (first == '+') {
    push_row(LineKind::Add, std::nullopt, new_line_, line.substr(1));
    ++new_line_;
    if (new_left_ > 0) --new_left_;
  } else if (first == '-') {
    push_row(LineKind::Del, old_line_, std::nullopt, line.substr(1));
    ++old_line_;
    if (old_left_ > 0) --old_left_;
  } else if (first == '\\') {
    push_row(LineKind::Meta, std::nullopt, std::nullopt, line);
  } else {
    push_row(LineKind::Ctx, old_line_, new_line_, first == ' ' ? line.substr(1) : line);
    ++old_line_;
    ++new_line_;
    if (old_left_ > 0) --old_left_;
    if (new_left_ > 0) --new_left_;
  }
}

namespace {

// The new-side path of a "diff --git " header, given the text after it. Files
// without "+++ " or "rename to" lines (empty, binary, mode-only) keep it.
std::string header_new_path(std::string_view rest) {
  // A quoted new side: ` "b/` cannot occur inside a quoted name, whose quotes
  // are escaped.
  if (rest.ends_with('"')) {
    const std::size_t quote = rest.rfind(" \"b/");
    if (quote != std::string_view::npos) return unquote_path(rest.substr(quote + 1)).substr(2);
  }
  // A file that keeps its name prints it twice, "a/P b/P"; P may itself hold " b/".
  if (rest.size() % 2 == 1) {
    const std::size_t half = rest.size() / 2;
    const std::string_view old_side = rest.substr(0, half);
    const std::string_view new_side = rest.substr(half + 1);
    if (rest[half] == ' ' && starts_with(old_side, "a/") && starts_with(new_side, "b/") &&
        old_side.substr(2) == new_side.substr(2)) {
      return std::string(new_side.substr(2));
    }
  }
  const std::size_t b = rest.rfind(" b/");
  return std::string(b == std::string_view::npos ? rest : rest.substr(b + 3));
}

}  // namespace

void DiffParser::begin_file(std::string_view rest) {
  current_.emplace();
  current_->path = header_new_path(rest);
  pending_.clear();
  file_bytes_ = 0;
  file_rows_ = 0;
  file_adds_ = file_dels_ = 0;
  file_cut_ = false;
  file_byte_cut_ = false;
  old_line_ = new_line_ = 0;
  old_left_ = new_left_ = 0;
}

void DiffParser::push_row(LineKind kind, std::optional<std::uint32_t> old_no,
                          std::optional<std::uint32_t> new_no, std::string_view text) {
  if (limits_.max_file_rows && file_rows_ >= *limits_.max_file_rows) {
    if (!file_cut_) {
      file_cut_ = true;
      if (!truncated_) truncated_ = Truncation::Rows;
    }
    return;
  }
  if (file_byte_cut_) return;
  if (limits_.max_file_bytes && text.size() > *limits_.max_file_bytes - file_bytes_) {
    // Later rows would fit again, but a file with a hole in its middle would
    // read as if the lines met; it ends here instead.
    file_byte_cut_ = true;
    file_cut_ = true;
    if (!truncated_) truncated_ = Truncation::Rows;
    pending_.add(LineKind::Meta, std::nullopt, std::nullopt,
                 byte_cut_notice(*limits_.max_file_bytes));
    ++total_rows_;
    ++file_rows_;
    return;
  }
  file_bytes_ += text.size();
  pending_.add(kind, old_no, new_no, text);
  ++total_rows_;
  ++file_rows_;
  if (kind == LineKind::Add) ++file_adds_;
  if (kind == LineKind::Del) ++file_dels_;
  hand_over_piece();
}

// A long file's rows are marked in pieces while the parse reads on. A piece
// may end after any row that is neither removed nor added: no removed run
// reaches past it, and the rows after it pair as they would in the whole.
void DiffParser::hand_over_piece() {
  if (!intraline_ || pending_.size() < kPieceRows) return;
  const LineKind last = pending_.kind(pending_.size() - 1);
  if (last == LineKind::Add || last == LineKind::Del) return;
  intraline_->submit(std::move(pending_), false);
  pending_ = intraline_->spare();
  make_room(old_left_ + new_left_);
}

std::string byte_cut_notice(std::uint64_t max_file_bytes) {
  return "\xE2\x80\xA6 file truncated (over " + std::to_string(max_file_bytes) + " bytes)";
}

void DiffParser::close_file() {
  if (!current_) return;
  DiffFile file = std::move(*current_);
  current_.reset();
  file.adds = file_adds_;
  file.dels = file_dels_;
  if (intraline_) {
    intraline_->submit(std::move(pending_));
    pending_ = intraline_->spare();
  } else {
    file.rows = word_diff(pending_);
    pending_.clear();
  }
  old_left_ = new_left_ = 0;
  files_.push_back(std::move(file));
}

DiffSet DiffParser::finish() {
  close_file();
  stopped_ = true;
  if (intraline_) {
    std::vector<std::vector<Row>> rows = intraline_->finish();
    intraline_.reset();
    for (std::size_t i = 0; i < rows.size(); ++i) files_[i].rows = std::move(rows[i]);
  }
  DiffSet set;
  set.files = std::move(files_);
  set.truncated = truncated_;
  return set;
}

DiffSet parse_unified_diff(std::string_view text) {
  DiffParser parser;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (!parser.parse_line(text.substr(pos, end - pos))) break;
    pos = end + 1;
  }
  return parser.finish();
}

std::vector<Row> split_lines(std::string_view text) {
  std::vector<Row> rows;
  if (text.empty()) return rows;
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.back() == '\n' || text.back() == '\r') {
    text.remove_suffix(1);
  }
  rows.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::uint32_t number = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rows.push_back(
        Row{LineKind::Ctx, std::nullopt, ++number, RowText(std::string(line)), std::nullopt});
    if (last) break;
    pos = end + 1;
  }
  return rows;
}

}  // namespace qm::diff
