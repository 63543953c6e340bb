// ASCII case folding: the one helper every protocol word, header name, file
// extension and setting is folded with. Only A..Z change; bytes of UTF-8
// sequences never do, whatever the process's locale.
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::base {
namespace {

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"AZaz09@[`{", "azaz09@[`{"},
      {"\xc3\x84pfel", "\xc3\x84pfel"},        // "Äpfel": the UTF-8 letter stays
      {"\xc4\xb0STANBUL", "\xc4\xb0stanbul"},  // dotted capital I stays as it is
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"\xc0\xde\xff", "\xc0\xde\xff"},  // Latin-1 capitals are not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lowercase(c.text), c.lower) << c.text;
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      EXPECT_EQ(ascii_lower(c.text[i]), c.lower[i]) << c.text << " at " << i;
    }
  }
}

TEST(AsciiCase, ComparesWithoutCaseAndWithoutFoldingOtherBytes) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
    bool a_starts_with_b;
  };
  const Case cases[] = {
      {"Human", "human", true, true},
      {"HUMAN", "human", true, true},
      {"humans", "human", false, true},
      {"hum", "human", false, false},
      {"", "", true, true},
      {"x", "", false, true},
      {"HTTPS://host", "https://", false, true},
      {"http:/", "http://", false, false},
      {"\xc3\x84", "\xc3\xa4", false, false},  // Ä and ä differ outside ASCII
      {"\xc0", "\xe0", false, false},          // as do their Latin-1 bytes
      {"k\xc3\xa4se", "K\xc3\xa4SE", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_equal_ignoring_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(ascii_starts_with_ignoring_case(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace qm::base
