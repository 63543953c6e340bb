/*
 * Cuts the lines around a requested range, either from a file's whole text or from its diff rows,
 * and works out which new-side numbers the result spans. The range must have passed the range
 * check first, since the later arithmetic assumes it is ordered and starts at 1. Both cutters
 * charge each line to a fresh budget before copying it, so an oversized preview stops early with
 * an error instead of being shortened.
 */
#include "api/diff/preview_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <variant>

#include "base/api_error.h"

namespace qm::api::diff {
namespace {

using diff_json::PreviewLine;
using qm::diff::LineKind;
using qm::diff::Row;

constexpr std::uint32_t kMaxLine = std::numeric_limits<std::uint32_t>::max();

// Compares before subtracting, since an unsigned difference would wrap: 10 gives 7, while 3 gives
// 1.
std::uint32_t window_first(std::uint32_t from) {
  return from > kPreviewContext ? from - kPreviewContext : 1;
}

// Tests against the maximum less the context, so the addition cannot wrap; numbers near the top
// stop at the maximum.
std::uint32_t window_last(std::uint32_t to) {
  return to > kMaxLine - kPreviewContext ? kMaxLine : to + kPreviewContext;
}

// A row's text is either one string or a list of segments; for segments, only the text counts, not
// what else they carry.
std::size_t text_bytes(const qm::diff::RowText& text) {
  if (const auto* plain = std::get_if<std::string>(&text)) return plain->size();
  std::size_t bytes = 0;
  for (const auto& piece : std::get<std::vector<qm::diff::Segment>>(text)) {
    bytes += piece.text.size();
  }
  return bytes;
}

// Counts the window's text against both limits before the line joins it.
class WindowBudget {
 public:
  // Both limits are inclusive: four lines of 16384 bytes fill the budget exactly, and one more
  // byte is refused. `line` serves the message only.
  void take(std::size_t bytes, std::uint32_t line) {
    if (bytes > kPreviewMaxLineBytes) {
      throw ApiError::unsupported(fmt::format("line {} is too long to preview", line));
    }
    used_ += bytes;
    if (used_ > kPreviewMaxBytes) {
      throw ApiError::unsupported("preview context is too large to return");
    }
  }

 private:
  std::size_t used_ = 0;
};

bool in_range(const std::optional<std::uint32_t>& n, std::uint32_t from, std::uint32_t to) {
  return n && *n >= from && *n <= to;
}

}  // namespace

void check_preview_range(std::uint32_t from, std::uint32_t to) {
  if (from == 0 || to == 0) throw ApiError::bad_request("line numbers start at 1");
  if (to < from) throw ApiError::bad_request("'from' must not be after 'to'");
  // The order check above keeps this subtraction from wrapping. 10..89 differs by 79 and passes as
  // 80 lines; 10..90 is refused.
  if (to - from > kPreviewMaxLines - 1) {
    throw ApiError::bad_request(
        fmt::format("preview ranges are limited to {} lines", kPreviewMaxLines));
  }
}

PreviewWindow plain_window(std::string_view text, std::uint32_t from, std::uint32_t to) {
  PreviewWindow window;
  const std::uint32_t first = window_first(from);
  const std::uint32_t last = window_last(to);
  WindowBudget budget;
  // Wider than a line number, so passing the 32-bit maximum is noticed instead of wrapping to 0.
  std::uint64_t count = 0;
  if (!text.empty()) {
    // One final break ends the last line instead of opening an empty one.
    if (text.ends_with("\r\n")) {
      text.remove_suffix(2);
    } else if (text.back() == '\n' || text.back() == '\r') {
      text.remove_suffix(1);
    }
    // At most one break has been removed, so a text of just "\n" is now empty and still counts as
    // one empty line. An empty file skips this loop and has zero lines.
    std::size_t pos = 0;
    for (;;) {
      const std::size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (++count > kMaxLine) throw ApiError::unsupported("file has too many lines to preview");
      const auto number = static_cast<std::uint32_t>(count);
      if (number >= first && number <= last) {
        budget.take(line.size(), number);
        window.lines.push_back(PreviewLine{LineKind::Ctx, std::nullopt, number,
                                           qm::diff::RowText(std::string(line)),
                                           number >= from && number <= to});
      }
      // The loop runs on past `last` because the total needs every line; those later lines are
      // counted but not charged to the budget.
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  window.total_lines = static_cast<std::uint32_t>(count);
  // Tests the requested end, not the context's end: near the end of the file the context is just
  // shorter.
  if (to > count) {
    throw ApiError::not_found(
        fmt::format("line {} is past the end of the file ({} lines)", to, count));
  }
  return window;
}

std::vector<PreviewLine> row_window(std::span<const Row> rows, std::uint32_t from,
                                    std::uint32_t to) {
  std::vector<const Row*> kept;
  // Pointers into `rows` avoid copying text that may fall outside the window.
  kept.reserve(rows.size());
  for (const Row& row : rows) {
    if (row.k == LineKind::Ctx || row.k == LineKind::Add || row.k == LineKind::Del) {
      kept.push_back(&row);
    }
  }
  // With hunk rows dropped, neighbours in `kept` may come from different hunks, so line numbers in
  // the window can jump.
  const auto hit = [&](const Row* row) { return in_range(row->n, from, to); };
  const auto first_hit = std::find_if(kept.begin(), kept.end(), hit);
  if (first_hit == kept.end()) return {};
  // base() of a reverse iterator points one past its match, hence the -1. A match exists because
  // `first_hit` was found.
  const auto last_hit = std::find_if(kept.rbegin(), kept.rend(), hit).base() - 1;
  // Signed arithmetic lets a hit at index 1 give -2, which is then raised to 0.
  const std::size_t begin =
      static_cast<std::size_t>(std::max<std::ptrdiff_t>(first_hit - kept.begin() - kPreviewContext, 0));
  // One past the last row kept: a last hit at index 9 gives 13, or 11 when only 11 rows exist.
  const std::size_t end =
      std::min(static_cast<std::size_t>(last_hit - kept.begin()) + kPreviewContext + 1, kept.size());
  std::vector<PreviewLine> lines;
  lines.reserve(end - begin);
  WindowBudget budget;
  for (std::size_t i = begin; i < end; ++i) {
    const Row& row = *kept[i];
    // An oversized row without a new-side number is reported by its old-side number.
    budget.take(text_bytes(row.t), row.n.value_or(row.o.value_or(0)));
    lines.push_back(PreviewLine{row.k, row.o, row.n, row.t, hit(&row)});
  }
  return lines;
}

// Skips unnumbered lines at either edge: lines numbered none, 8, 9, none give 8 and 9.
void set_context(PreviewWindow& window, std::uint32_t from, std::uint32_t to) {
  window.context_from = from;
  window.context_to = to;
  const auto numbered = [](const PreviewLine& line) { return line.n.has_value(); };
  if (auto it = std::find_if(window.lines.begin(), window.lines.end(), numbered);
      it != window.lines.end()) {
    window.context_from = *it->n;
  }
  if (auto it = std::find_if(window.lines.rbegin(), window.lines.rend(), numbered);
      it != window.lines.rend()) {
    window.context_to = *it->n;
  }
}

}  // namespace qm::api::diff
