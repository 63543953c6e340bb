#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/trim_spaces_and_tabs.h"
#include "base/whitespace.h"

namespace qm::base {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},          // never a lead byte
      {"\xC0\xAF", kFffd + kFffd},  // overlong lead, then stray continuation
      {"\xE2\x82", kFffd},          // truncated at the end: one replacement
      {"\xE2\x82"
       "x",
       kFffd + "x"},                                        // truncated before ASCII
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // surrogate: ED allows only 80..9F next
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98", kFffd},                              // truncated 4-byte character
      {"\x80", kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << "input bytes: " << c.in.size();
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    // Between runs of ASCII of every length around the eight-byte steps.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 17; ++after) {
        const std::string head(before, 'h'), tail(after, 't');
        EXPECT_EQ(lossy_utf8(head + c.in + tail), head + c.out + tail)
            << "input bytes: " << c.in.size() << ", " << before << " before, " << after
            << " after";
      }
    }
  }
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Whitespace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n x y \v\f", "x y"},
      {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},  // U+00A0, U+3000
      {"\xE2\x80\x83"
       "em\xE2\x80\xA8",
       "em"},  // U+2003, U+2028
      {"\xE2\x80\x8B"
       "zw",
       "\xE2\x80\x8B"
       "zw"},              // U+200B is not white space
      {" \xFF ", "\xFF"},  // ill-formed bytes stop trimming
      {"\xE2\x80", "\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out);
  EXPECT_TRUE(is_blank(" \xE2\x80\x8A "));
  EXPECT_FALSE(is_blank(" . "));
}

// Header values: only spaces and tabs are trimmed; any other byte, a line break
// or a no-break space included, is part of the value.
TEST(Whitespace, TrimsSpacesAndTabsOfHeaderValues) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t \t", ""},
      {"\t chunked \t", "chunked"},
      {"a \t b", "a \t b"},
      {"\r\nx\v\f", "\r\nx\v\f"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // U+00A0
      {std::string(" \0 ", 3), std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_spaces_and_tabs(c.in), c.out);
}

}  // namespace
}  // namespace qm::base
