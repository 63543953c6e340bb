/*
 * Tests the character-level comparison of changed lines from the bottom up. Both edit-script
 * algorithms are checked against a plain quadratic table on random texts. Then pairs of lines go
 * through word_diff or compare_pair, which split two similar lines into changed and unchanged
 * segments and leave dissimilar ones plain. The random tests recompute that decision from the full
 * similarity ratio, so shortcuts in the faster code cannot change a result unnoticed.
 */
#include "diff/intraline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "base/whitespace.h"
#include "diff/bit_parallel_lcs.h"
#include "diff/myers.h"

namespace qm::diff {
namespace {

// The algorithms compare code points, not bytes, so \xC3\xA9 counts as one character and cannot be
// split by an edit.
std::vector<char32_t> chars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = base::decode_utf8(text, pos);
    out.push_back(step.code_point);
    pos += step.length;
  }
  return out;
}

// The textbook table, slow but simple enough to serve as the reference. t[i][j] is the longest
// common subsequence of the first i characters of a and the first j of b; row 0 and column 0 stay
// 0 for empty prefixes. For "abcde" and "abcxy" the last cell is 3.
std::size_t lcs_by_table(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[a.size()][b.size()];
}

// max_len counts alphabet entries, not bytes, and 0 is a possible length, so empty texts occur
// too. The generator is passed by reference so that successive calls give different texts.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& alphabet,
                        std::size_t max_len) {
  std::string s;
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_len)(rng);
  for (std::size_t i = 0; i < n; ++i) {
    s += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
  }
  return s;
}

// The entries take one, two or three bytes in UTF-8, so byte and character positions soon differ.
const std::vector<std::string> kAlphabet = {"a", "b", "c", " ", "\xC3\xA9", "\xE2\x82\xAC", "d"};

// Checks that `script` turns a into b, is well formed, and keeps `lcs` characters.
void check_script(const std::vector<EditRun>& script, const std::vector<char32_t>& a,
                  const std::vector<char32_t>& b, std::size_t lcs) {
  // i and j are the positions reached in a and b, and common counts the kept characters.
  std::size_t i = 0, j = 0, common = 0;
  for (std::size_t r = 0; r < script.size(); ++r) {
    const EditRun& run = script[r];
    // A failed ASSERT returns from this helper alone; the caller's loop goes on with its next
    // round.
    ASSERT_GT(run.length, 0u);
    if (r > 0) {
      // Neighbouring runs with the same operation should have been merged into one.
      ASSERT_NE(script[r - 1].op, run.op);
      // A replacement is its deletions, then its insertions.
      ASSERT_FALSE(script[r - 1].op == EditOp::Insert && run.op == EditOp::Delete);
    }
    if (run.op == EditOp::Equal) {
      for (std::size_t k = 0; k < run.length; ++k) ASSERT_EQ(a[i + k], b[j + k]);
      i += run.length, j += run.length, common += run.length;
    } else if (run.op == EditOp::Delete) {
      i += run.length;
    } else {
      j += run.length;
    }
  }
  // Both texts must be used up completely, or the script would drop a tail.
  ASSERT_EQ(i, a.size());
  ASSERT_EQ(j, b.size());
  // A script has a.size() + b.size() - 2 * common edits, so keeping the longest common subsequence
  // is the same as being shortest.
  ASSERT_EQ(common, lcs);
}

TEST(Myers, ScriptsAreShortestAndWellFormed) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const auto a = chars(random_text(rng, kAlphabet, 24));
    const auto b = chars(random_text(rng, kAlphabet, 24));
    const std::size_t lcs = lcs_by_table(a, b);
    check_script(edit_script(a, b), a, b, lcs);

    // Example: two texts of 5 characters with 3 in common need 5 + 5 - 6 = 4 edits.
    const std::size_t edits = a.size() + b.size() - 2 * lcs;
    EXPECT_EQ(common_length_within(a, b, edits), lcs);
    EXPECT_EQ(common_length_within(a, b, edits + 3), lcs);
    // edits is unsigned, so subtracting 1 from 0 would wrap to a huge budget. With one edit too
    // few, the function must give no value instead of a smaller length.
    if (edits > 0) {
      EXPECT_EQ(common_length_within(a, b, edits - 1), std::nullopt);
    }
  }
}

// Lengths across word boundaries (63, 64, 65, 130 ...) and alphabets with
// characters beyond ASCII.
TEST(BitParallelLcs, MatchesTheTableAndGivesShortestScripts) {
  std::mt19937 rng(3);
  for (int round = 0; round < 600; ++round) {
    // Every third round stays within 8 characters; the others go up to 200 and so need several
    // 64-bit words.
    const std::size_t max_len = round % 3 == 0 ? 8 : 200;
    const auto a = chars(random_text(rng, kAlphabet, max_len));
    const auto b = chars(random_text(rng, kAlphabet, max_len));
    const std::size_t lcs = lcs_by_table(a, b);
    ASSERT_EQ(lcs_length(a, b), lcs);
    // Testing the exact length and one more pins the answer from both sides.
    ASSERT_TRUE(lcs_reaches(a, b, lcs));
    ASSERT_FALSE(lcs_reaches(a, b, lcs + 1));
    check_script(lcs_edit_script(a, b), a, b, lcs);
  }
}

// Renders a row text: changed segments in brackets, or "plain:" and the text.
std::string show(const RowText& t) {
  if (const auto* plain = std::get_if<std::string>(&t)) return "plain:" + *plain;
  std::string out;
  for (const Segment& s : std::get<std::vector<Segment>>(t)) {
    out += s.changed ? "[" + s.text + "]" : s.text;
  }
  return out;
}

// The removed row has to be added first, because pairing looks for an added run right after a
// removed one. The two results come back in the same order.
std::vector<std::string> show_pair(std::string_view removed, std::string_view added) {
  PendingRows pending;
  pending.add(LineKind::Del, 1, std::nullopt, removed);
  pending.add(LineKind::Add, std::nullopt, 1, added);
  const auto rows = word_diff(pending);
  return {show(rows[0].t), show(rows[1].t)};
}

TEST(IntraLine, PairComparisons) {
  struct PairCase {
    const char* name;
    std::string removed, added;
    std::vector<std::string> expected;
  };
  const std::string long_line(2000, 'x');
  // The threshold is 0.6 and includes it: "abcde" and "abcxy" share 3 of 5 characters and are
  // marked, "abxyz" shares 2 and stays plain. White space at the ends is left out of the ratio but
  // kept in the segments, hence "[   ]abc[de   ]". The pair of 2001 bytes differs in one
  // character, so just its length keeps it plain.
  const std::vector<PairCase> table = {
      {"one character in the middle",
       "return a + b;",
       "return a - b;",
       {"return a [+] b;", "return a [-] b;"}},
      {"only the indentation changed", "  call();", "\tcall();", {"[  ]call();", "[\t]call();"}},
      {"unrelated lines stay plain",
       "int count = 0;",
       "// TODO remove",
       {"plain:int count = 0;", "plain:// TODO remove"}},
      {"exactly 0.6 passes", "abcde", "abcxy", {"abc[de]", "abc[xy]"}},
      {"below 0.6 stays plain", "abcde", "abxyz", {"plain:abcde", "plain:abxyz"}},
      {"the ratio ignores white space at both ends",
       "   abcde   ",
       "abcxy",
       {"[   ]abc[de   ]", "abc[xy]"}},
      {"accented letters are single characters",
       "caf\xC3\xA9 cr\xC3\xA8me",
       "caf\xC3\xA8 cr\xC3\xA8me",
       {"caf[\xC3\xA9] cr\xC3\xA8me", "caf[\xC3\xA8] cr\xC3\xA8me"}},
      {"equal texts give one unchanged segment", "same", "same", {"same", "same"}},
      {"two empty lines give two empty lists", "", "", {"", ""}},
      {"2000 bytes are compared",
       long_line,
       long_line.substr(1) + "y",
       {long_line.substr(1) + "[x]", long_line.substr(1) + "[y]"}},
      {"2001 bytes are not",
       long_line + "x",
       long_line + "y",
       {"plain:" + long_line + "x", "plain:" + long_line + "y"}},
  };
  for (const PairCase& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show_pair(c.removed, c.added), c.expected);
  }
}

TEST(IntraLine, PairsEachRemovedRunWithTheAddedRunRightAfterIt) {
  using K = LineKind;
  // Pairing is by position within the two runs: "alpha one" goes with "alpha 1" and "beta two"
  // with "beta 2", while "gamma three" has no partner. The later lines would be similar enough to
  // mark, but another row stands between them.
  const std::pair<K, std::string> lines[] = {
      {K::Hunk, "@@ -1,3 +1,2 @@"},
      {K::Del, "alpha one"},
      {K::Del, "beta two"},
      {K::Del, "gamma three"},
      {K::Add, "alpha 1"},
      {K::Add, "beta 2"},
      {K::Ctx, "ctx"},
      {K::Add, "alpha one!"},  // no removed run before it
      {K::Del, "delta four"},
      {K::Meta, "\\ No newline at end of file"},
      {K::Add, "delta four!"},  // a meta row separates them
      {K::Del, "epsilon"},
      {K::Ctx, "x"},
      {K::Add, "epsilon!"},
  };
  PendingRows pending;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    // Rows 1 and 4 form a pair that gets segments, so numbers lost while rebuilding a row's text
    // would be seen there.
    pending.add(lines[i].first, i == 1 ? std::optional<std::uint32_t>(1) : std::nullopt,
                i == 4 ? std::optional<std::uint32_t>(1) : std::nullopt, lines[i].second);
  }
  const auto rows = word_diff(pending);
  // Numbers are kept as given, with or without segments.
  EXPECT_EQ(rows[1].o, 1u);
  EXPECT_EQ(rows[1].n, std::nullopt);
  EXPECT_EQ(rows[4].n, 1u);
  EXPECT_EQ(rows[4].o, std::nullopt);
  std::vector<std::string> shown;
  for (const Row& r : rows) shown.push_back(std::string(line_kind_text(r.k)) + " " + show(r.t));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "hunk plain:@@ -1,3 +1,2 @@", "del alpha [one]", "del beta [two]",
                       "del plain:gamma three", "add alpha [1]", "add beta [2]", "ctx plain:ctx",
                       "add plain:alpha one!", "del plain:delta four",
                       "meta plain:\\ No newline at end of file", "add plain:delta four!",
                       "del plain:epsilon", "ctx plain:x", "add plain:epsilon!"}));
  EXPECT_EQ(rows[1].o, 1u);
  EXPECT_FALSE(rows[1].n);
  EXPECT_EQ(rows[4].n, 1u);
  for (const Row& r : rows) EXPECT_FALSE(r.b);
}

// The multiset bound that skips hopeless pairs must never change a result:
// compare with the plain rule (ratio of the full character diff of the trimmed
// texts), and check that segments join to the row and alternate.
TEST(IntraLine, SegmentsMatchThePlainRuleOnRandomPairs) {
  std::mt19937 rng(11);
  // The last entry is the ideographic space U+3000, which trimming has to recognise as white space
  // along with the ASCII blank and tab.
  const std::vector<std::string> alphabet = {"a", "b",  "c",        "d",
                                             " ", "\t", "\xC3\xA9", "\xE3\x80\x80"};
  int highlighted = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string r = random_text(rng, alphabet, 16);
    // Half of the added lines are edits of the removed one, so many pairs sit
    // near the threshold.
    std::string a = random_text(rng, alphabet, 16);
    // The cuts are made at byte positions and can fall inside a multi-byte character, so malformed
    // UTF-8 is compared as well.
    if (round % 2 == 0) a = r.substr(0, r.size() / 2) + a.substr(0, 4) + r.substr(r.size() / 2);
    const bool expected = similarity_ratio(base::trim_unicode_whitespace(r),
                                           base::trim_unicode_whitespace(a)) >= 0.6f;
    const auto segments = compare_pair(r, a);
    // The presence of segments is itself the decision: a pair below the threshold gives no value
    // rather than one fully changed segment.
    ASSERT_EQ(segments.has_value(), expected) << r << " | " << a;
    if (!segments) continue;
    ++highlighted;
    for (const auto* side : {&segments->first, &segments->second}) {
      std::string joined;
      for (std::size_t i = 0; i < side->size(); ++i) {
        ASSERT_FALSE((*side)[i].text.empty());
        if (i > 0) {
          // Two neighbours with the same flag would be one segment that was split needlessly.
          ASSERT_NE((*side)[i - 1].changed, (*side)[i].changed);
        }
        joined += (*side)[i].text;
      }
      // The address tells which side is being checked. Joining must restore the full text,
      // including the white space that was trimmed for the ratio.
      ASSERT_EQ(joined, side == &segments->first ? r : a);
    }
  }
  // Makes sure that enough pairs passed the threshold for the segment checks above to have run.
  EXPECT_GT(highlighted, 1000);
}

// Long lines with many differences take the bit-parallel path; the result must
// still follow the plain rule exactly.
TEST(IntraLine, LongPairsWithManyDifferencesFollowThePlainRule) {
  std::mt19937 rng(5);
  const std::vector<std::string> alphabet = {"a", "b", "c", "d", "e", " ", "\xC3\xA9"};
  int highlighted = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string r = random_text(rng, alphabet, 900);
    std::string a = r;
    // The condition at + 40 < a.size() keeps each replaced stretch of 20 bytes inside the text,
    // and the size is read again on each step because a replacement can be shorter. Every fourth
    // round leaves the text unchanged, and in the others about one stretch in three is replaced.
    for (std::size_t at = 0; at + 40 < a.size(); at += 40) {
      if (round % 4 != 0 && rng() % 3 == 0)
        a.replace(at, 20, random_text(rng, {"x", "y", "a"}, 20));
    }
    const bool expected = similarity_ratio(base::trim_unicode_whitespace(r),
                                           base::trim_unicode_whitespace(a)) >= 0.6f;
    const auto segments = compare_pair(r, a);
    ASSERT_EQ(segments.has_value(), expected);
    if (!segments) continue;
    ++highlighted;
    std::string left, right;
    for (const Segment& s : segments->first) left += s.text;
    for (const Segment& s : segments->second) right += s.text;
    // Whichever algorithm was used, the segments of each side must add up to the original line
    // byte for byte.
    EXPECT_EQ(left, r);
    EXPECT_EQ(right, a);
  }
  EXPECT_GT(highlighted, 10);
}

}  // namespace
}  // namespace qm::diff
