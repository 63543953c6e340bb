// The character splitter on the texts where a byte or code-point split goes
// wrong: combining marks, emoji sequences, flags, CR LF, Hangul and bad UTF-8.
#include "core/text/graphemes.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace qm::desktop {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> pieces;
};

const std::vector<Case> kCases = {
    {"empty", "", {}},
    {"ascii", "abc", {"a", "b", "c"}},
    {"precomposed and astral", "a\xC3\xA9\xF0\x9F\x98\x80", {"a", "\xC3\xA9", "\xF0\x9F\x98\x80"}},
    {"combining acute stays on its letter", "e\xCC\x81x", {"e\xCC\x81", "x"}},
    {"two marks on one letter", "a\xCC\x81\xCC\xA3", {"a\xCC\x81\xCC\xA3"}},
    {"CR LF is one", "a\r\nb", {"a", "\r\n", "b"}},
    {"LF CR is two", "\n\r", {"\n", "\r"}},
    {"skin tone modifier",
     "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!",
     {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "!"}},
    // man, ZWJ, woman, ZWJ, girl
    {"ZWJ family",
     "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
     {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"}},
    // regional indicators D E, then U S: two flags, not one run of four
    {"flags pair up",
     "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8",
     {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8"}},
    {"keycap sequence", "1\xEF\xB8\x8F\xE2\x83\xA3", {"1\xEF\xB8\x8F\xE2\x83\xA3"}},
    // Hangul jamo L V T form one syllable
    {"hangul jamo",
     "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8",
     {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"}},
    {"lone mark at the start",
     "\xCC\x81"
     "a",
     {"\xCC\x81", "a"}},
    {"ill-formed bytes become U+FFFD",
     "a\xFF"
     "b\xE2\x82",
     {"a", "\xEF\xBF\xBD", "b", "\xEF\xBF\xBD"}},
    {"NUL is a character", std::string("a\0b", 3), {"a", std::string(1, '\0'), "b"}},
};

TEST(Graphemes, SplitsIntoUserPerceivedCharacters) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graphemes(c.text), c.pieces);
    EXPECT_EQ(grapheme_count(c.text), c.pieces.size());
  }
}

TEST(Graphemes, PiecesJoinBackToValidText) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces = graphemes(c.text);
    std::string joined = std::accumulate(pieces.begin(), pieces.end(), std::string());
    std::string expected = std::accumulate(c.pieces.begin(), c.pieces.end(), std::string());
    EXPECT_EQ(joined, expected);
  }
}

TEST(Graphemes, LongTextCountsEveryCharacter) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "e\xCC\x81\xF0\x9F\x98\x80";
  EXPECT_EQ(grapheme_count(text), 20000u);
}

}  // namespace
}  // namespace qm::desktop
