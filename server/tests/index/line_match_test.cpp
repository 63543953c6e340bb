// Line matching and highlighting: case folding by full per-character lower
// mappings (checked against ICU for every scalar value), whole words, range
// merging, the clipping window, the 8-hit bound, and the all-terms rule.
#include "index/line_match.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace qm::index::search {

void PrintTo(const TextPiece& piece, std::ostream* os) {
  *os << (piece.highlighted ? "[1," : "[0,") << '"' << piece.text << "\"]";
}

namespace {

using Terms = std::vector<std::string>;
using Pieces = std::vector<TextPiece>;

TextPiece plain(std::string t) { return {false, std::move(t)}; }
TextPiece mark(std::string t) { return {true, std::move(t)}; }

FileMatches match(std::string_view body, Terms terms, bool case_sensitive = false,
                  bool whole_word = false) {
  return match_lines(body, terms, case_sensitive, whole_word);
}

// The pieces of the only hit of a one-line body, or a marker when there is none.
Pieces pieces(std::string_view line, Terms terms, bool case_sensitive = false,
              bool whole_word = false) {
  const FileMatches m = match(line, std::move(terms), case_sensitive, whole_word);
  if (m.hits.size() != 1) return {plain("<" + std::to_string(m.hits.size()) + " hits>")};
  return m.hits[0].text;
}

TEST(LowerMapping, EqualsIcuFullLowercaseOfEachCharacterAlone) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dest[8];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dest, 8, src, src_len, "", &err);
    ASSERT_TRUE(U_SUCCESS(err));
    UChar32 points[8];
    int32_t count = 0;
    u_strToUTF32(points, 8, &count, dest, n, &err);
    ASSERT_TRUE(U_SUCCESS(err));
    LowerMapping want;
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_LT(want.size, 2) << std::hex << static_cast<std::uint32_t>(c);
      want.cp[want.size++] = static_cast<char32_t>(points[i]);
    }
    ASSERT_EQ(lower_mapping(c), want) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(MatchLines, CaseFoldingTable) {
  const struct {
    std::string line, term;
    bool case_sensitive;
    Pieces want;
  } cases[] = {
      {"Kelvin \u212A here",
       "k",
       false,
       {mark("K"), plain("elvin "), mark("\u212A"), plain(" here")}},
      {"\u0130stanbul", "i", false, {plain("<0 hits>")}},
      {"\u0130stanbul", "\u0130", false, {mark("\u0130"), plain("stanbul")}},
      {"\u0130stanbul", "i\u0307stanbul", false, {plain("<0 hits>")}},
      {"ΟΔΟΣ", "οδοσ", false, {mark("ΟΔΟΣ")}},
      {"οδος", "ΟΔΟΣ", false, {plain("<0 hits>")}},
      {"STRAßE", "straße", false, {mark("STRAßE")}},
      {"Straße", "STRASSE", false, {plain("<0 hits>")}},
      {"I i", "i", false, {mark("I"), plain(" "), mark("i")}},
      {"Foo foo", "foo", true, {plain("Foo "), mark("foo")}},
      {"ÉCOLE école", "école", false, {mark("ÉCOLE"), plain(" "), mark("école")}},
      {"ÉCOLE école", "école", true, {plain("ÉCOLE "), mark("école")}},
      // A term may start in the middle of a run of multi-byte characters.
      {"日本語日本", "本", false, {plain("日"), mark("本"), plain("語日"), mark("本")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pieces(c.line, {c.term}, c.case_sensitive), c.want) << c.line << " / " << c.term;
  }
}

TEST(MatchLines, WholeWords) {
  EXPECT_EQ(is_whole_word("abc_d abc", {0, 3}), false);
  EXPECT_EQ(is_whole_word("abc_d abc", {6, 9}), true);
  const struct {
    std::string line;
    Pieces want;
  } cases[] = {
      {"abc_d abc", {plain("abc_d "), mark("abc")}},
      {"abc-d", {mark("abc"), plain("-d")}},
      // é (Alphabetic) and ² (Numeric) are word characters on either side.
      {"éabc abc", {plain("éabc "), mark("abc")}},
      {"abc² abc", {plain("abc² "), mark("abc")}},
      {"²abc", {plain("<0 hits>")}},
      {"abcé", {plain("<0 hits>")}},
      {"(abc)", {plain("("), mark("abc"), plain(")")}},
      {"abc\u00A0abc", {mark("abc"), plain("\u00A0"), mark("abc")}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.line, {"abc"}, false, true), c.want) << c.line;
  // A rejected occurrence does not move the search: "aaa" in "aaaa aaa" is
  // tried at 0 (rejected) and resumes after it, finding only the last one.
  EXPECT_EQ(pieces("aaaa aaa", {"aaa"}, true, true), (Pieces{plain("aaaa "), mark("aaa")}));
}

TEST(MatchLines, OccurrencesAndMerging) {
  // Occurrences of one term never overlap; touching ranges merge.
  FileMatches m = match("aaaa", {"aa"});
  EXPECT_EQ(m.total, 1u);
  EXPECT_EQ(m.hits[0].text, (Pieces{mark("aaaa")}));
  m = match("aaa", {"aa"}, true);
  EXPECT_EQ(m.hits[0].text, (Pieces{mark("aa"), plain("a")}));
  // Overlapping ranges of two terms become one piece.
  EXPECT_EQ(pieces("abc", {"ab", "bc"}), (Pieces{mark("abc")}));
  m = match("x ab y bc ab", {"ab", "bc"});
  EXPECT_EQ(m.total, 3u);
  EXPECT_EQ(m.hits[0].text,
            (Pieces{plain("x "), mark("ab"), plain(" y "), mark("bc"), plain(" "), mark("ab")}));
}

TEST(MatchLines, LinesAndTerminators) {
  // Terms on different lines: both lines hit; one term alone gives nothing.
  std::string body;
  for (int i = 1; i <= 10; ++i) {
    body += i == 2 ? "has foo\n" : i == 9 ? "bar here\n" : "filler\n";
  }
  FileMatches m = match(body, {"foo", "bar"});
  ASSERT_EQ(m.hits.size(), 2u);
  EXPECT_EQ(m.hits[0].line, 2u);
  EXPECT_EQ(m.hits[1].line, 9u);
  EXPECT_EQ(m.total, 2u);
  EXPECT_EQ(match("only foo\nhere", {"foo", "bar"}), FileMatches{});
  EXPECT_EQ(match("foo", {}), FileMatches{});
  EXPECT_EQ(match("", {"foo"}), FileMatches{});

  // CRLF: the "\r" is not part of the line and no empty last line follows;
  // empty lines still count.
  m = match("a\r\n\r\nfoo\r\n", {"foo"});
  ASSERT_EQ(m.hits.size(), 1u);
  EXPECT_EQ(m.hits[0].line, 3u);
  EXPECT_EQ(m.hits[0].text, (Pieces{mark("foo")}));
  EXPECT_EQ(pieces("foo\r", {"o\r"}, true), (Pieces{plain("<0 hits>")}));
  // A lone "\r" inside a line is text.
  EXPECT_EQ(pieces("a\rfoo", {"foo"}), (Pieces{plain("a\r"), mark("foo")}));
}

// Bodies of mixed scripts, cases and line ends: byte search over the whole
// body (with case, or without it for terms that fold to ASCII) finds what the
// character-by-character comparison finds line by line. A Kelvin sign in the
// body makes matching without case compare characters; a line of it adds
// nothing for terms without "k". With case, each line matched on its own is
// the reference.
TEST(MatchLines, ByteSearchFindsWhatCharacterComparisonFinds) {
  const std::vector<std::string> pieces_of_text = {
      "parse", "PARSE", "Pärse", "pa", "rse", "ÉCOLE", "école", "_x", " ", "  ", "\t",
      "日本", "ΣΊΓΜΑ", "σίγμα", "ß", "\u0130", "i", "I", "conf", "Conf", "\r\n", "\n", "\n",
      "\n", std::string(330, 'x'), "x", "."};
  const std::vector<Terms> term_sets = {{"parse"}, {"PaRsE"}, {"pa", "rse"}, {"x"},
                                        {"conf", "_x"}, {"i"}, {"e"}, {"école"},
                                        {"ΣΊΓΜΑ"}, {"s", "σ"}, {"xx", "par"}};
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 400; ++round) {
    std::string body;
    const int count = static_cast<int>(next() % 60);
    for (int i = 0; i < count; ++i) body += pieces_of_text[next() % pieces_of_text.size()];
    for (const Terms& terms : term_sets) {
      for (const bool whole_word : {false, true}) {
        const FileMatches without_case = match(body, terms, false, whole_word);
        EXPECT_EQ(without_case, match(body + "\n\u212A", terms, false, whole_word))
            << body << " / " << terms.front();

        if (terms.size() != 1) continue;
        FileMatches by_line;
        std::uint64_t number = 0;
        std::size_t pos = 0;
        while (pos < body.size()) {
          const std::size_t end = std::min(body.find('\n', pos), body.size());
          ++number;
          FileMatches one = match(body.substr(pos, end - pos), terms, true, whole_word);
          by_line.total += one.total;
          for (SearchHit& hit : one.hits) {
            hit.line = number;
            if (by_line.hits.size() < MAX_HITS_PER_FILE) by_line.hits.push_back(hit);
          }
          pos = end + 1;
        }
        EXPECT_EQ(match(body, terms, true, whole_word), by_line)
            << body << " / " << terms.front();
      }
    }
  }
}

TEST(MatchLines, AtMostEightHitsButEveryRangeCounts) {
  std::string body;
  for (int i = 0; i < 20; ++i) body += "x foo y foo\n";
  const FileMatches m = match(body, {"foo"});
  ASSERT_EQ(m.hits.size(), 8u);
  EXPECT_EQ(m.hits[7].line, 8u);
  EXPECT_EQ(m.total, 40u);
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::size_t chars(const Pieces& p) {
  std::size_t n = 0;
  for (const TextPiece& piece : p) {
    EXPECT_TRUE(base::is_valid_utf8(piece.text));
    for (std::size_t pos = 0; pos < piece.text.size(); ++n) {
      pos += base::decode_utf8(piece.text, pos).length;
    }
  }
  return n;
}

TEST(MatchLines, ClippingWindow) {
  // 320 characters: whole; 321: clipped.
  FileMatches m = match(repeat("a", 317) + "foo", {"foo"});
  EXPECT_FALSE(m.hits[0].clipped);
  EXPECT_EQ(chars(m.hits[0].text), 320u);
  m = match(repeat("a", 318) + "foo", {"foo"});
  EXPECT_TRUE(m.hits[0].clipped);
  EXPECT_EQ(m.hits[0].text, (Pieces{plain(repeat("a", 61)), mark("foo")}));

  // First match at character 100: the window covers characters 39 to 358.
  m = match(repeat("-", 100) + "foo" + repeat("+", 397), {"foo"});
  EXPECT_EQ(m.hits[0].text, (Pieces{plain(repeat("-", 61)), mark("foo"), plain(repeat("+", 256))}));
  // First match at character 40: the window starts at the line start.
  m = match(repeat("-", 40) + "foo" + repeat("+", 400), {"foo"});
  EXPECT_EQ(m.hits[0].text, (Pieces{plain(repeat("-", 40)), mark("foo"), plain(repeat("+", 277))}));

  // A range reaching past the window is not highlighted; later ranges neither.
  m = match(repeat("-", 10) + repeat("x", 400) + " foo", {repeat("x", 400), "foo"});
  EXPECT_EQ(m.hits[0].text, (Pieces{plain(repeat("-", 10) + repeat("x", 310))}));

  // Three-byte characters: 320 characters, never cut inside one.
  const std::string line = repeat("語", 200) + "foo" + repeat("語", 300);
  m = match(line, {"FOO"});
  ASSERT_TRUE(m.hits[0].clipped);
  EXPECT_EQ(chars(m.hits[0].text), 320u);
  EXPECT_EQ(m.hits[0].text,
            (Pieces{plain(repeat("語", 61)), mark("foo"), plain(repeat("語", 256))}));
}

}  // namespace
}  // namespace qm::index::search
