/*
 * Feeds small hand-written diffs to the parser and compares the outcome as lines of text. One case
 * table serves two tests: the first feeds it line by line under each case's limits and checks
 * where parsing stops, the second joins the lines of the unlimited cases and expects the same
 * result from a whole text. The remaining tests call the parser's helpers directly, for hunk
 * headers, quoted paths and the splitting of plain text into rows.
 */
#include "diff/diff_parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::diff {
namespace {

// A missing number prints as "-", which keeps it distinct from a real 0, as in the hunk range
// -0,0.
std::string number(const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : "-"; }

// One line per file and per row, so a whole parse compares as a list of texts.
// A row whose text was segmented by the intra-line step is marked with "*".
std::vector<std::string> render(const DiffSet& set) {
  std::vector<std::string> out;
  for (const DiffFile& f : set.files) {
    // The counts come from the file and not from its printed rows, so a mismatch between the two
    // shows up in the comparison. The old path is printed whenever it is set, so a copy that
    // wrongly kept one would fail its case.
    out.push_back(fmt::format("{} {}{} +{} -{}{}", file_status_text(f.status), f.path,
                              f.old_path ? " <- " + *f.old_path : "", f.adds, f.dels,
                              f.binary ? " binary" : ""));
    for (const Row& r : f.rows) {
      // A row's text is either one plain string or a list of segments. The star tells just that
      // segments exist; where they begin and end is tested with the intra-line code.
      const bool segmented = std::holds_alternative<std::vector<Segment>>(r.t);
      out.push_back(fmt::format("  {} {} {} {}|{}", line_kind_text(r.k), number(r.o), number(r.n),
                                segmented ? "*" : "", row_text_string(r.t)));
    }
  }
  // The reason for a truncation comes last and belongs to the whole set, even when one file's
  // limit caused it.
  if (set.truncated) out.push_back(fmt::format("truncated {}", truncation_text(*set.truncated)));
  return out;
}

struct Case {
  const char* name;
  // The limits are given by position: files, rows in total, rows per file, bytes per file. Empty
  // braces leave a limit off.
  ParseLimits limits;
  // Lines without their line feed, in the form parse_line takes them.
  std::vector<std::string> lines;
  // The output of render, so a change to its format means editing every case that expects output.
  std::vector<std::string> expected;
  // Example: with a limit of one file, the second "diff --git" line has index 4, and parse_line
  // refuses it there. Reaching the total row limit stops on the line that fills it, while the
  // per-file limits drop rows and let parsing go on to the next file.
  int stops_at = -1;  // index of the line for which parse_line gives false
};

// Numbering in the expected rows: a context row advances both counters, a removed row the old one,
// an added row the new one, and hunk and meta rows neither. After "@@ -1,3 +1,4 @@", one context,
// one removed and two added rows leave the counters at 3 and 4, which the closing context row
// shows.
const std::vector<Case>& cases() {
  // The lengths in a hunk header decide how "---" and "+++" lines are read. While counted lines
  // remain they are content: "--- old note" is a removed "-- old note". Once "@@ -1 +1 @@" has
  // used up its one removed and one added line, "+++ b/renamed" is a header again and changes the
  // path. The byte limit of 24 counts row texts without their marker: the hunk header takes 15,
  // "abcd" 4 and "12345" 5, which is exactly 24, so the next byte brings the notice.
  static const std::vector<Case> all = {
      {"nothing before the first file header counts",
       {},
       {"commit 123", "", "Author: x", "    message"},
       {}},
      {"a hunk header claiming billions of lines makes room for no more than it may keep",
       {},
       {"diff --git a/x b/x", "@@ -1,4000000000 +1,4000000000 @@", " a", "-b", "+c"},
       {"modified x +1 -1", "  hunk - - |@@ -1,4000000000 +1,4000000000 @@", "  ctx 1 1 |a",
        "  del 2 - |b", "  add - 2 |c"}},
      {"modified file with numbered rows",
       {},
       {"diff --git a/docs/x.txt b/docs/x.txt", "index 3b18e51..a9b2c3d 100644", "--- a/docs/x.txt",
        "+++ b/docs/x.txt", "@@ -1,3 +1,4 @@", " begin", "-    old", "+    new", "+    more",
        " end"},
       {"modified docs/x.txt +2 -1", "  hunk - - |@@ -1,3 +1,4 @@", "  ctx 1 1 |begin",
        "  del 2 - |    old", "  add - 2 |    new", "  add - 3 |    more", "  ctx 3 4 |end"}},
      {"new and deleted files take their paths from the side that exists",
       {},
       {"diff --git a/new.txt b/new.txt", "new file mode 100644", "index 0000000..1111111",
        "--- /dev/null", "+++ b/new.txt", "@@ -0,0 +1 @@", "+hello",
        "diff --git a/old.txt b/old.txt", "deleted file mode 100644", "index 2222222..0000000",
        "--- a/old.txt", "+++ /dev/null", "@@ -1,2 +0,0 @@", "-bye", "-now"},
       {"added new.txt +1 -0", "  hunk - - |@@ -0,0 +1 @@", "  add - 1 |hello",
        "deleted old.txt +0 -2", "  hunk - - |@@ -1,2 +0,0 @@", "  del 1 - |bye",
        "  del 2 - |now"}},
      {"empty new file and mode change have no rows",
       {},
       {"diff --git a/empty b/empty", "new file mode 100644", "index 0000000..e69de29",
        "diff --git a/run.sh b/run.sh", "old mode 100644", "new mode 100755"},
       {"added empty +0 -0", "modified run.sh +0 -0"}},
      {"pure rename",
       {},
       {"diff --git a/docs/a.md b/docs/b.md", "similarity index 100%", "rename from docs/a.md",
        "rename to docs/b.md"},
       {"renamed docs/b.md <- docs/a.md +0 -0"}},
      {"rename with changes and quoted names",
       {},
       {"diff --git \"a/caf\\303\\251 1.txt\" \"b/caf\\303\\251 2.txt\"", "similarity index 80%",
        "rename from \"caf\\303\\251 1.txt\"", "rename to \"caf\\303\\251 2.txt\"",
        "index 1..2 100644", "--- \"a/caf\\303\\251 1.txt\"", "+++ \"b/caf\\303\\251 2.txt\"",
        "@@ -2 +2 @@", "-x", "+y"},
       {"renamed caf\xC3\xA9 2.txt <- caf\xC3\xA9 1.txt +1 -1", "  hunk - - |@@ -2 +2 @@",
        "  del 2 - |x", "  add - 2 |y"}},
      {"copies stay modified files under their new path",
       {},
       {"diff --git a/a.c b/b.c", "similarity index 90%", "copy from a.c", "copy to b.c",
        "index 1..2 100644", "--- a/a.c", "+++ b/b.c", "@@ -1 +1 @@", "-int a;", "+int b;"},
       {"modified b.c +1 -1", "  hunk - - |@@ -1 +1 @@", "  del 1 - *|int a;",
        "  add - 1 *|int b;"}},
      {"binary files",
       {},
       {"diff --git a/img.png b/img.png", "index 1..2 100644",
        "Binary files a/img.png and b/img.png differ", "diff --git a/z.bin b/z.bin",
        "new file mode 100644", "index 0..3", "GIT binary patch", "literal 3", "abc", ""},
       {"modified img.png +0 -0 binary", "  meta - - |Binary files a/img.png and b/img.png differ",
        "added z.bin +0 -0 binary", "  meta - - |GIT binary patch", "  ctx 0 0 |literal 3",
        "  ctx 1 1 |abc", "  ctx 2 2 |"}},
      {"quoted path with octal escapes and an unquoted one ending at a tab",
       {},
       {"diff --git \"a/na\\303\\257ve\" \"b/na\\303\\257ve\"", "--- \"a/na\\303\\257ve\"",
        "+++ \"b/na\\303\\257ve\"", "diff --git a/with space b/with space", "--- a/with space\t",
        "+++ b/with space\t"},
       {"modified na\xC3\xAFve +0 -0", "modified with space +0 -0"}},
      {"names of files without path lines: quoted, or holding \" b/\"",
       {},
       {"diff --git a/has b/in.txt b/has b/in.txt", "new file mode 100644",
        "index 0000000..e69de29", "diff --git \"a/tab\\tname\" \"b/tab\\tname\"",
        "new file mode 100644", "index 0000000..e69de29",
        "diff --git \"a/we\\\"ird.bin\" \"b/we\\\"ird.bin\"", "new file mode 100644",
        "index 0000000..d5d0b8b", "Binary files /dev/null and \"b/we\\\"ird.bin\" differ",
        "diff --git a/x b/y b/z", "old mode 100644", "new mode 100755"},
       {"added has b/in.txt +0 -0", "added tab\tname +0 -0", "added we\"ird.bin +0 -0 binary",
        "  meta - - |Binary files /dev/null and \"b/we\\\"ird.bin\" differ", "modified z +0 -0"}},
      {"no newline marker after a removed line moves no counter",
       {},
       {"diff --git a/f b/f", "--- a/f", "+++ b/f", "@@ -1,2 +1,2 @@", " a", "-b",
        "\\ No newline at end of file", "+b", " c"},
       {"modified f +1 -1", "  hunk - - |@@ -1,2 +1,2 @@", "  ctx 1 1 |a", "  del 2 - |b",
        "  meta - - |\\ No newline at end of file", "  add - 2 |b", "  ctx 3 3 |c"}},
      {"carriage returns stay in the lines of a whole text; a header drops them",
       {},
       {"diff --git a/w.txt b/w.txt", "--- a/w.txt\r", "+++ b/w.txt\r", "@@ -1 +1 @@\r", "-one\r",
        "+two\r"},
       {"modified w.txt +1 -1", "  hunk - - |@@ -1 +1 @@\r", "  del 1 - |one\r",
        "  add - 1 |two\r"}},
      {"unreadable hunk header keeps the counters and stores the row",
       {},
       {"diff --git a/g b/g", "@@ -5,2 +7 @@ heading", " x", "@@ garbage @@", " y"},
       {"modified g +0 -0", "  hunk - - |@@ -5,2 +7 @@ heading", "  ctx 5 7 |x",
        "  hunk - - |@@ garbage @@", "  ctx 6 8 |y"}},
      {"removed and added content that looks like file headers",
       {},
       {"diff --git a/q.sql b/q.sql", "index 1..2 100644", "--- a/q.sql", "+++ b/q.sql",
        "@@ -1,3 +1,3 @@", " select 1;", "--- old note", "+++ new note", " select 2;"},
       {"modified q.sql +1 -1", "  hunk - - |@@ -1,3 +1,3 @@", "  ctx 1 1 |select 1;",
        "  del 2 - |-- old note", "  add - 2 |++ new note", "  ctx 3 3 |select 2;"}},
      {"a deleted file's content that looks like its old-side header",
       {},
       {"diff --git a/d.lua b/d.lua", "deleted file mode 100644", "--- a/d.lua", "+++ /dev/null",
        "@@ -1,2 +0,0 @@", "--- comment", "-return 1"},
       {"deleted d.lua +0 -2", "  hunk - - |@@ -1,2 +0,0 @@", "  del 1 - |-- comment",
        "  del 2 - |return 1"}},
      {"-0,0 counts nothing, a missing length counts one, a marker counts nothing",
       {},
       {"diff --git a/n b/n", "--- /dev/null", "+++ b/n", "@@ -0,0 +1,2 @@", "+++ a", "+b",
        "diff --git a/m b/m", "@@ -3 +3 @@", "-x", "\\ No newline at end of file", "+++ y",
        "\\ No newline at end of file"},
       {"modified n +2 -0", "  hunk - - |@@ -0,0 +1,2 @@", "  add - 1 |++ a", "  add - 2 |b",
        "modified m +1 -1", "  hunk - - |@@ -3 +3 @@", "  del 3 - |x",
        "  meta - - |\\ No newline at end of file", "  add - 3 |++ y",
        "  meta - - |\\ No newline at end of file"}},
      {"after the counted lines the header rules apply again",
       {},
       {"diff --git a/p b/p", "@@ -1 +1 @@", "-a", "+b", "+++ b/renamed"},
       {"modified renamed +1 -1", "  hunk - - |@@ -1 +1 @@", "  del 1 - |a", "  add - 1 |b"}},
      {"a hunk whose lengths cannot be read is not counted",
       {},
       {"diff --git a/h b/h", "@@ -1,x +4 @@", "+++ b/other", "+z"},
       {"modified other +1 -0", "  hunk - - |@@ -1,x +4 @@", "  add - 4 |z"}},
      {"rows dropped by the per-file limit still use the hunk's counts",
       {{}, {}, 2},
       {"diff --git a/k b/k", "@@ -1,3 +1,3 @@", " a", "--- x", "+++ y", " b", "diff --git a/l b/l",
        "@@ -9 +20 @@", "-q", "+r"},
       {"modified k +0 -0", "  hunk - - |@@ -1,3 +1,3 @@", "  ctx 1 1 |a", "modified l +0 -1",
        "  hunk - - |@@ -9 +20 @@", "  del 9 - |q", "truncated rows"}},
      {"the file limit stops at the next file header",
       {1, {}, {}},
       {"diff --git a/1 b/1", "@@ -1 +1 @@", "-a", "+b", "diff --git a/2 b/2", "@@ -1 +1 @@",
        "diff --git a/3 b/3"},
       {"modified 1 +1 -1", "  hunk - - |@@ -1 +1 @@", "  del 1 - |a", "  add - 1 |b",
        "truncated files"},
       4},
      {"a diff with exactly the file limit is complete",
       {2, {}, {}},
       {"diff --git a/1 b/1", "diff --git a/2 b/2"},
       {"modified 1 +0 -0", "modified 2 +0 -0"}},
      {"the row limit stops right after the row that reaches it",
       {{}, 3, {}},
       {"diff --git a/1 b/1", "@@ -1,2 +1,2 @@", " a", " b", "diff --git a/2 b/2"},
       {"modified 1 +0 -0", "  hunk - - |@@ -1,2 +1,2 @@", "  ctx 1 1 |a", "  ctx 2 2 |b",
        "truncated rows"},
       3},
      {"a row that would pass the per-file byte limit ends the file with a notice",
       {{}, {}, {}, 24},
       {"diff --git a/f b/f", "@@ -1,4 +1,4 @@", " abcd", "+12345", "-z", " tail",
        "diff --git a/g b/g", "@@ -1 +1 @@", "-q", "+r"},
       {"modified f +1 -0", "  hunk - - |@@ -1,4 +1,4 @@", "  ctx 1 1 |abcd", "  add - 2 |12345",
        "  meta - - |\xE2\x80\xA6 file truncated (over 24 bytes)", "modified g +1 -1",
        "  hunk - - |@@ -1 +1 @@", "  del 1 - |q", "  add - 1 |r", "truncated rows"}},
      {"a single line longer than the per-file byte limit",
       {{}, {}, {}, 20},
       {"diff --git a/m b/m", "@@ -1 +1 @@", "+" + std::string(40, 'x'), "+y"},
       {"modified m +0 -0", "  hunk - - |@@ -1 +1 @@",
        "  meta - - |\xE2\x80\xA6 file truncated (over 20 bytes)", "truncated rows"}},
      {"the first truncation reason wins",
       {1, {}, 1},
       {"diff --git a/1 b/1", "@@ -1 +1 @@", " a", "diff --git a/2 b/2"},
       {"modified 1 +0 -0", "  hunk - - |@@ -1 +1 @@", "truncated rows"},
       3},
  };
  // The table is built on the first call and lives until the program ends, so both tests may hold
  // references into it.
  return all;
}

TEST(DiffParser, CasesTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh parser, since counters, limits and the stop carry over from line to
    // line.
    DiffParser parser(c.limits);
    // The same -1 that Case uses for "does not stop", so a single comparison covers both outcomes.
    int stopped = -1;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // Feeding ends at the first refusal, so stopped holds the earliest index.
      if (!parser.parse_line(c.lines[i])) {
        stopped = static_cast<int>(i);
        break;
      }
    }
    EXPECT_EQ(stopped, c.stops_at);
    // finish also runs after a stop and must still give what was collected up to there, with the
    // reason.
    EXPECT_EQ(render(parser.finish()), c.expected);
  }
}

TEST(DiffParser, WholeTextMatchesLineFeedingAndAddsNoRowForTheFinalLineFeed) {
  for (const Case& c : cases()) {
    // The text below is parsed without limits, so the expected output of a limited case would not
    // apply to it.
    if (c.limits.max_files || c.limits.max_rows || c.limits.max_file_rows ||
        c.limits.max_file_bytes) {
      continue;
    }
    SCOPED_TRACE(c.name);
    std::string text;
    // The last line gets a line feed too, and that must not turn into an extra empty row. The
    // binary case ends with an empty line, so its text ends in two line feeds and still has to
    // give just one empty row.
    for (const auto& line : c.lines) text += line + "\n";
    EXPECT_EQ(render(parse_unified_diff(text)), c.expected);
  }
  // An empty text has no files, rather than one file without a path.
  EXPECT_TRUE(parse_unified_diff("").files.empty());
}

TEST(DiffParser, LinesAfterAStopAreIgnored) {
  // With room for one row in total, the hunk header itself fills the limit.
  DiffParser parser({{}, 1, {}});
  EXPECT_TRUE(parser.parse_line("diff --git a/x b/x"));
  EXPECT_FALSE(parser.parse_line("@@ -1 +1 @@"));
  // A stop is final: even a new file header is refused, and y must not appear among the files
  // below.
  EXPECT_FALSE(parser.parse_line("diff --git a/y b/y"));
  EXPECT_EQ(
      render(parser.finish()),
      (std::vector<std::string>{"modified x +0 -0", "  hunk - - |@@ -1 +1 @@", "truncated rows"}));
}

TEST(DiffParser, HunkHeaders) {
  using P = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // Each pair holds the first old and the first new line number; the lengths are not part of this
  // result. 4294967295 is the largest 32-bit value and is accepted, one more is rejected instead
  // of wrapping to 0. The closing @@ and both ranges are required, while extra blanks and trailing
  // text are allowed.
  const std::vector<std::pair<std::string, P>> table = {
      {"@@ -12,7 +12,9 @@ section x", P({12, 12})},
      {"@@ -1 +1 @@", P({1, 1})},
      {"@@ -0,0 +1 @@", P({0, 1})},
      {"@@ -5,2 +7 @@ heading", P({5, 7})},
      {"@@  -3,1\t+4,2  @@", P({3, 4})},
      {"@@ -4294967295 +0 @@", P({4294967295u, 0})},
      {"@@ -4294967296 +0 @@", std::nullopt},
      {"@@ garbage @@", std::nullopt},
      {"@@ -1 +1", std::nullopt},
      {"@@ -1 @@", std::nullopt},
      {"@@ -a +1 @@", std::nullopt},
      {"@@", std::nullopt},
  };
  for (const auto& [line, expected] : table) {
    EXPECT_EQ(parse_hunk_header(line), expected) << line;
  }
  // A length that is left out means one line, while a written 0 means none. The parser needs the
  // two kept apart to know when a hunk has ended.
  const auto r = parse_hunk_range("@@ -3 +4,0 @@");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->old_length, 1u);
  EXPECT_EQ(r->new_length, 0u);
  // An unreadable length leaves just that length empty; the range itself is still returned. That
  // is why "@@ -1,x +4 @@" can number its rows from 4 although its lines are not counted.
  EXPECT_FALSE(parse_hunk_range("@@ -3,y +4 @@")->old_length);
}

TEST(DiffParser, PathsInHeaders) {
  // An unquoted path ends before a tab or trailing carriage returns. In a quoted one, an octal
  // escape takes at most three digits: \101 is A, so \1012 is A followed by the digit 2. Text
  // after the closing quote is dropped, a missing closing quote is tolerated, and an unknown
  // escape such as \x gives the letter itself.
  const std::vector<std::pair<std::string, std::string>> unquote = {
      {"plain/path.txt", "plain/path.txt"},
      {"with space.txt\t", "with space.txt"},
      {"name\r\r", "name"},
      {"\"na\\303\\257ve\"", "na\xC3\xAFve"},
      {"\"tab\\there\\nnl\\rcr\"", "tab\there\nnl\rcr"},
      {"\"q\\\"uote\\\\slash\"", "q\"uote\\slash"},
      {"\"\\101\\1012\"", "AA2"},
      {"\"\\777\"", "\xEF\xBF\xBD"},  // 511 mod 256 = 0xFF, not UTF-8
      {"\"unterminated", "unterminated"},
      {"\"ends in backslash\\", "ends in backslash"},
      {"\"\\x\" and more", "x"},
  };
  for (const auto& [in, out] : unquote) EXPECT_EQ(unquote_path(in), out) << in;

  // /dev/null stands for a side that does not exist, so there is no path, which differs from an
  // empty one.
  EXPECT_EQ(header_path("/dev/null"), std::nullopt);
  EXPECT_EQ(header_path("a/src/x.c"), "src/x.c");
  EXPECT_EQ(header_path("b/src/x.c"), "src/x.c");
  // Just the prefixes a/ and b/ are removed; another first directory is part of the name.
  EXPECT_EQ(header_path("c/src/x.c"), "c/src/x.c");
  // The quotes have to be decoded before the prefix can be recognised.
  EXPECT_EQ(header_path("\"b/\\303\\251\""), "\xC3\xA9");
}

TEST(DiffParser, SplitLines) {
  // Besides collecting the texts, this checks each row: plain text becomes context rows that carry
  // a new line number and no old one.
  const auto texts = [](const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) {
      EXPECT_EQ(r.k, LineKind::Ctx);
      EXPECT_FALSE(r.o);
      // out has not grown yet, so its size plus one is the row's number counted from 1.
      EXPECT_EQ(r.n, out.size() + 1);
      out.push_back(row_text_string(r.t));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(split_lines("")), V{});
  // A line feed ends a line instead of separating two: "\n" is one empty line, and "a\n" would be
  // one line, not two.
  EXPECT_EQ(texts(split_lines("\n")), V{""});
  EXPECT_EQ(texts(split_lines("a\r\nb\r\n")), (V{"a", "b"}));
  EXPECT_EQ(texts(split_lines("a\n\n")), (V{"a", ""}));
  EXPECT_EQ(texts(split_lines("a\nb")), (V{"a", "b"}));
  EXPECT_EQ(texts(split_lines("a\r")), V{"a"});
  // All carriage returns at the end of a line are dropped here, unlike in the diff parser, which
  // keeps them in its rows.
  EXPECT_EQ(texts(split_lines("a\r\r\n")), (V{"a"}));
}

}  // namespace
}  // namespace qm::diff
