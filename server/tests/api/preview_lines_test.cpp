// The preview's windows without a server: how text is cut into lines, which
// rows of a diff stand around a range, and the commit preview's choice of files
// and rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/diff/commit_preview.h"
#include "api/diff/preview_lines.h"
#include "base/api_error.h"

namespace qm::api::diff {
namespace {

using qm::diff::LineKind;
using qm::diff::Row;

std::vector<std::string> texts(const PreviewWindow& window) {
  std::vector<std::string> out;
  for (const auto& line : window.lines) out.push_back(qm::diff::row_text_string(line.t));
  return out;
}

TEST(PreviewLines, TextIsCutAtLineBreaks) {
  struct Case {
    std::string text;
    std::uint32_t total;
    std::vector<std::string> lines;  // of the window around line 1
  };
  // A break ends a line instead of opening a new one, so "a\nb\n" has two lines, while "a\n\n" has
  // a second, empty one. Carriage returns before a break or at the end of the text are dropped,
  // even two in a row: "a\r\r\n" gives "a".
  const Case cases[] = {
      {"a\nb\n", 2, {"a", "b"}},
      {"a\r\nb\r\n", 2, {"a", "b"}},
      {"a\nb\r", 2, {"a", "b"}},
      {"a\nb", 2, {"a", "b"}},
      {"a\n\nb", 3, {"a", "", "b"}},
      {"\n", 1, {""}},
      {"\r\n", 1, {""}},
      {"a\r\r\n", 1, {"a"}},
      {"a\n\n", 2, {"a", ""}},
  };
  for (const Case& c : cases) {
    const PreviewWindow window = plain_window(c.text, 1, 1);
    EXPECT_EQ(window.total_lines, c.total) << ::testing::PrintToString(c.text);
    EXPECT_EQ(texts(window), c.lines) << ::testing::PrintToString(c.text);
  }
}

TEST(PreviewLines, TheWindowAroundARange) {
  std::string text;
  for (int i = 1; i <= 100; ++i) text += std::to_string(i) + "\n";
  struct Case {
    std::uint32_t from, to;
    std::uint32_t first, last;
  };
  // Three lines are added on each side and cut off at the ends of the file: 50 gives 47 to 53,
  // 2..3 gives 1 to 6, and 99..100 gives 96 to 100.
  const Case cases[] = {{1, 1, 1, 4}, {2, 3, 1, 6}, {50, 50, 47, 53}, {21, 100, 18, 100},
                        {99, 100, 96, 100}, {4, 4, 1, 7}};
  for (const Case& c : cases) {
    PreviewWindow window = plain_window(text, c.from, c.to);
    set_context(window, c.from, c.to);
    EXPECT_EQ(window.context_from, c.first) << c.from;
    EXPECT_EQ(window.context_to, c.last) << c.from;
    ASSERT_EQ(window.lines.size(), c.last - c.first + 1) << c.from;
    for (const auto& line : window.lines) {
      EXPECT_EQ(line.highlighted, *line.n >= c.from && *line.n <= c.to);
      EXPECT_FALSE(line.o.has_value());
    }
  }
  try {
    // The range is exactly 80 lines long and lies just under the 32-bit maximum. Adding three
    // lines of context to its end in 32 bits would wrap round to 1, so the check against the
    // file's length must not depend on that sum.
    plain_window(text, 4294967215u, 4294967294u);
    ADD_FAILURE() << "past the end";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.text(), "line 4294967294 is past the end of the file (100 lines)");
  }
}

TEST(PreviewLines, RangeChecks) {
  struct Case {
    std::uint32_t from, to;
    std::string error;  // empty: accepted
  };
  // Both ends are included in the length: 2..81 is 80 lines and passes, 2..82 is 81 and fails. The
  // cases at 4294967295 check that working out the length does not overflow.
  const Case cases[] = {
      {0, 1, "line numbers start at 1"},
      {1, 0, "line numbers start at 1"},
      {5, 4, "'from' must not be after 'to'"},
      {2, 82, "preview ranges are limited to 80 lines"},
      {2, 81, ""},
      {4294967295u, 4294967295u, ""},
      {1, 4294967295u, "preview ranges are limited to 80 lines"},
  };
  for (const Case& c : cases) {
    try {
      check_preview_range(c.from, c.to);
      // Reached only when nothing was thrown, so a case that names an error fails here.
      EXPECT_EQ(c.error, "") << c.from << ".." << c.to;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind(), ApiError::Kind::BadRequest);
      EXPECT_EQ(e.text(), c.error) << c.from << ".." << c.to;
    }
  }
}

// The old and new line numbers are optional: a deleted row has only the first, an added row only
// the second, and hunk and meta rows have neither.
Row row(LineKind k, std::optional<std::uint32_t> o, std::optional<std::uint32_t> n,
        std::string t = "x") {
  return Row{k, o, n, qm::diff::RowText(std::move(t)), std::nullopt};
}

TEST(PreviewLines, DiffRowsAroundTheRange) {
  // Two hunks: lines 2-3 replaced, then far below line 40 added.
  const std::vector<Row> rows = {
      row(LineKind::Hunk, {}, {}, "@@ -1,4 +1,4 @@"), row(LineKind::Ctx, 1, 1),
      row(LineKind::Del, 2, {}),  row(LineKind::Del, 3, {}),
      row(LineKind::Add, {}, 2),  row(LineKind::Add, {}, 3),
      row(LineKind::Ctx, 4, 4),   row(LineKind::Hunk, {}, {}, "@@ -38,2 +38,3 @@"),
      row(LineKind::Ctx, 38, 38), row(LineKind::Ctx, 39, 39),
      row(LineKind::Add, {}, 40), row(LineKind::Meta, {}, {}, "\\ No newline at end of file"),
  };
  struct Case {
    std::uint32_t from, to;
    std::vector<std::pair<int, int>> lines;  // (o, n), -1 for none
  };
  // The range is matched against new line numbers, then three numbered rows are taken on each
  // side. For 3..3 these are deleted 2, deleted 3 and added 2 before it, and 4, 38 and 39 after
  // it. Hunk and meta rows are neither returned nor counted, so a window can run across hunks. A
  // range that no row falls into gives an empty window.
  const Case cases[] = {
      {3, 3, {{2, -1}, {3, -1}, {-1, 2}, {-1, 3}, {4, 4}, {38, 38}, {39, 39}}},
      {1, 1, {{1, 1}, {2, -1}, {3, -1}, {-1, 2}}},
      {40, 40, {{4, 4}, {38, 38}, {39, 39}, {-1, 40}}},
      {10, 20, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, int>> got;
    for (const auto& line : row_window(rows, c.from, c.to)) {
      got.emplace_back(line.o ? static_cast<int>(*line.o) : -1,
                       line.n ? static_cast<int>(*line.n) : -1);
      // A deleted row has no new number and is therefore never highlighted, even when its old
      // number lies in the range.
      EXPECT_EQ(line.highlighted, line.n && *line.n >= c.from && *line.n <= c.to);
    }
    EXPECT_EQ(got, c.lines) << c.from << ".." << c.to;
  }
  // A segmented row counts its pieces; a deleted row is named by its old number.
  std::vector<Row> long_rows = {row(LineKind::Del, 7, {}, std::string(16385, 'd')),
                                row(LineKind::Add, {}, 7, "short")};
  try {
    row_window(long_rows, 7, 7);
    ADD_FAILURE() << "a long row";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.text(), "line 7 is too long to preview");
  }
  // The two pieces add up to 16384 bytes, one less than the row refused above, and are accepted.
  long_rows[0].t = std::vector<qm::diff::Segment>{{false, std::string(8192, 'a')},
                                                  {true, std::string(8192, 'b')}};
  EXPECT_EQ(row_window(long_rows, 7, 7).size(), 2u);
}

TEST(CommitExcerpts, FilesAndRowsChosen) {
  EXPECT_EQ(excerpt_positions(0), std::vector<std::size_t>{});
  EXPECT_EQ(excerpt_positions(3), (std::vector<std::size_t>{0, 1, 2}));
  // At most 12 files are picked, at i * (n - 1) / 11 rounded down. For 13 files, i = 10 gives 10
  // and i = 11 gives 12, so position 11 is skipped and the last file is kept.
  EXPECT_EQ(excerpt_positions(13), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}));
  EXPECT_EQ(excerpt_positions(100),
            (std::vector<std::size_t>{0, 9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99}));
  struct Case {
    std::size_t rows, shown, omitted, after;
  };
  // Up to 24 rows are shown whole. Beyond that the first 16 and the last 8 remain, so 25 rows omit
  // one and 1000 omit 976, with the gap after row 16 in both.
  for (const Case& c : {Case{0, 0, 0, 0}, Case{24, 24, 0, 0}, Case{25, 24, 1, 16},
                        Case{1000, 24, 976, 16}}) {
    qm::diff::DiffFile file;
    for (std::size_t i = 0; i < c.rows; ++i) {
      file.rows.push_back(row(LineKind::Add, {}, static_cast<std::uint32_t>(i + 1)));
    }
    const CommitExcerpt excerpt = excerpt_of(file);
    EXPECT_EQ(excerpt.rows.size(), c.shown) << c.rows;
    EXPECT_EQ(excerpt.omitted_rows, c.omitted) << c.rows;
    EXPECT_EQ(excerpt.omitted_after, c.after) << c.rows;
    if (c.rows > 24) {
      // Rows are numbered from 1, so the last number equals the row count, which proves that the
      // excerpt ends with the file's final row.
      EXPECT_EQ(*excerpt.rows.back().n, c.rows);
    }
  }
}

}  // namespace
}  // namespace qm::api::diff
