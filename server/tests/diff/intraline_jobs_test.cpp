/*
 * Compares the intra-line marking done through helpers with the same work done directly. The first
 * tests submit the pending rows of many files and expect finish to return, in the order of
 * submission, what word_diff gives for each. The last test runs two parsers side by side on the
 * same lines, one with helpers and one without, and demands the same stop, counts and rows under
 * each limit.
 */
#include "diff/intraline_jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diff/diff_parser.h"

namespace qm::diff {
namespace {

// Rows compare whole: kind, numbers, and the text with its segments.
void expect_same_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
  // The loop indexes both lists by the size of one. A failed ASSERT leaves just this helper; the
  // calling test continues.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].k, want[i].k);
    EXPECT_EQ(got[i].o, want[i].o);
    EXPECT_EQ(got[i].n, want[i].n);
    EXPECT_EQ(got[i].t, want[i].t);
    EXPECT_EQ(got[i].b, want[i].b);
  }
}

// A file whose hunk pairs similar lines (marked), unrelated ones (plain) and
// leaves a surplus removed line unpaired.
std::vector<std::string> file_lines(int file) {
  std::vector<std::string> lines = {fmt::format("diff --git a/f{0}.c b/f{0}.c", file),
                                    fmt::format("--- a/f{}.c", file),
                                    fmt::format("+++ b/f{}.c", file), "@@ -1,40 +1,39 @@"};
  // Removed and added runs pair by position, so within a round all removed lines must come before
  // the added ones. The context line that opens the next round keeps the runs of two rounds apart.
  for (int i = 0; i < 10; ++i) {
    lines.push_back(fmt::format(" context {} of {}", i, file));
    lines.push_back(fmt::format("-  value_{} = compute({});", i, file));
    lines.push_back(fmt::format("-  unrelated {} line", i));
    lines.push_back(fmt::format("-  spare {}", i));
    lines.push_back(fmt::format("+  value_{} = compute({}) + 1;", i, file));
    lines.push_back(fmt::format("+  zzzz qqqq {} xx", i * 7));
  }
  return lines;
}

// The parser runs here without helpers and serves to get row kinds and numbers. Its own marking is
// discarded: row_text_string turns each row back into plain text, so the code under test starts
// from unmarked rows.
PendingRows pending_of(int file) {
  DiffParser parser;
  for (const std::string& line : file_lines(file)) parser.parse_line(line);
  const DiffSet set = parser.finish();
  PendingRows pending;
  for (const Row& row : set.files.at(0).rows)
    pending.add(row.k, row.o, row.n, row_text_string(row.t));
  return pending;
}

TEST(IntralineJobs, HelpersGiveEachFileWordDiffsRowsInSubmissionOrder) {
  IntralineJobs jobs(3);
  std::vector<std::vector<Row>> want;
  for (int file = 0; file < 400; ++file) {
    // The expected rows come from a separate PendingRows with equal content, so the submitted one
    // is not shared with word_diff.
    want.push_back(word_diff(pending_of(file)));
    jobs.submit(pending_of(file));
  }
  // Without this check the test could pass with no helper started and all the work left to finish.
  EXPECT_GT(jobs.helpers_started(), 0u);
  const std::vector<std::vector<Row>> got = jobs.finish();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_rows(got[i], want[i]);
  }
}

TEST(IntralineJobs, WithoutHelpersTheOwnerMarksEverythingInFinish) {
  IntralineJobs jobs(0);
  for (int file = 0; file < 100; ++file) jobs.submit(pending_of(file));
  EXPECT_EQ(jobs.helpers_started(), 0u);
  const std::vector<std::vector<Row>> got = jobs.finish();
  // Stops the test before got[42] could read past the end.
  ASSERT_EQ(got.size(), 100u);
  expect_same_rows(got[42], word_diff(pending_of(42)));
}

TEST(IntralineJobs, ParserWithHelpersGivesTheSameDiffUnderEveryLimit) {
  struct Limits {
    const char* name;
    ParseLimits limits;
  };
  // The limits are files, total rows, rows per file and bytes per file. A file from file_lines
  // gives 61 rows, its hunk header and ten rounds of six, so 81 files take 4941 rows and the limit
  // of 5000 falls inside the 82nd.
  const std::vector<Limits> table = {
      {"none", {}},
      {"file limit", {150, {}, {}, {}}},
      {"row limit mid-file", {{}, 5000, {}, {}}},
      {"per-file row cut", {{}, {}, 25, {}}},
      {"per-file row cut past a piece", {{}, {}, 10000, {}}},
      {"per-file byte cut", {{}, {}, {}, 700}},
  };
  // Many files; and one long file, marked in pieces, whose rows around each
  // possible cut pair across it or not: a removed run broken by a notice row,
  // removed rows right before added ones, added rows right after context.
  std::vector<std::string> many;
  for (int file = 0; file < 300; ++file) {
    const std::vector<std::string> more = file_lines(file);
    many.insert(many.end(), more.begin(), more.end());
  }
  // The header claims more lines than follow, so the hunk's counts are not used up before the
  // input ends.
  std::vector<std::string> long_file = {"diff --git a/po/x.po b/po/x.po", "--- a/po/x.po",
                                        "+++ b/po/x.po", "@@ -1,40000 +1,40000 @@"};
  for (int i = 0; i < 6000; ++i) {
    long_file.push_back(fmt::format(" msgid \"entry {}\"", i));
    long_file.push_back(fmt::format("-msgstr \"old {}\"", i));
    // The notice stands between the removed and the added line, so in every seventh round those
    // two must stay unpaired.
    if (i % 7 == 0) long_file.push_back("\\ No newline at end of file");
    long_file.push_back(fmt::format("+msgstr \"{} new {}\"", i % 3 ? "" : "x", i));
    if (i % 5 == 0) long_file.push_back(fmt::format("+msgstr \"added {}\"", i));
  }
  const std::vector<std::pair<const char*, std::vector<std::string>>> inputs = {
      {"many files", many}, {"one long file", long_file}};
  for (const auto& [input, lines] : inputs) {
    for (const Limits& l : table) {
      SCOPED_TRACE(input);
      SCOPED_TRACE(l.name);
      DiffParser alone(l.limits);
      // The second argument asks for helpers; everything else matches the parser above.
      DiffParser helped(l.limits, 3);
      for (const std::string& line : lines) {
        const bool go = alone.parse_line(line);
        // Helpers must not shift the stop: both parsers have to accept or refuse the very same
        // line.
        ASSERT_EQ(helped.parse_line(line), go);
        if (!go) break;
      }
      const DiffSet want = alone.finish();
      const DiffSet got = helped.finish();
      EXPECT_EQ(got.truncated, want.truncated);
      // The loop below reads want by got's index, so unequal sizes have to end the test here.
      ASSERT_EQ(got.files.size(), want.files.size());
      for (std::size_t i = 0; i < got.files.size(); ++i) {
        SCOPED_TRACE(want.files[i].path);
        EXPECT_EQ(got.files[i].path, want.files[i].path);
        EXPECT_EQ(got.files[i].adds, want.files[i].adds);
        EXPECT_EQ(got.files[i].dels, want.files[i].dels);
        expect_same_rows(got.files[i].rows, want.files[i].rows);
      }
    }
  }
}

}  // namespace
}  // namespace qm::diff
