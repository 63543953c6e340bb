/*
 * Checks how a Range header and a file size become one of four outcomes: a single inclusive range,
 * several ranges, an unsatisfiable one, or the whole file.
 */
#include "web/byte_range.h"

#include <gtest/gtest.h>

namespace qm::web {
namespace {

using Kind = ByteRange::Kind;

TEST(ByteRange, ReadsRangesOfAThousandByteFile) {
  // `first` and `last` stay 0 for the other kinds, where they are not compared.
  struct Case {
    const char* header;
    Kind kind;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  // Ends are inclusive and cut to the file: for 1000 bytes, "-100" gives 1000 - 100 = 900 to 999,
  // "-5000" starts at 0, and "500-5000" ends at 999.
  const Case cases[] = {
      {"bytes=0-99", Kind::Single, 0, 99},
      {"bytes=990-", Kind::Single, 990, 999},
      {"bytes=-100", Kind::Single, 900, 999},
      {"bytes=-5000", Kind::Single, 0, 999},
      {"bytes=500-5000", Kind::Single, 500, 999},
      {"Bytes= 10 - 19 ", Kind::Single, 10, 19},
      {"bytes=0-9,", Kind::Single, 0, 9},
      {"bytes=999-999", Kind::Single, 999, 999},
      // Several ranges are refused as a whole.
      {"bytes=0-9,20-29", Kind::Multiple},
      {"bytes=0-9, 5000-6000", Kind::Multiple},
      // Well-formed but outside the file.
      {"bytes=1000-", Kind::Unsatisfiable},
      {"bytes=1000-2000", Kind::Unsatisfiable},
      {"bytes=-0", Kind::Unsatisfiable},
      // Malformed: ignored, the whole file is answered.
      {"bytes=", Kind::Whole},
      {"items=0-9", Kind::Whole},
      {"bytes=9-0", Kind::Whole},
      {"bytes=a-b", Kind::Whole},
      {"bytes=10", Kind::Whole},
      {"bytes=-", Kind::Whole},
  };
  for (const auto& c : cases) {
    ByteRange r = parse_byte_range(c.header, 1000);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == Kind::Single) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

// With size 0 there is no last byte to cut a range to, so even "0-" and a suffix are
// unsatisfiable, not the whole file.
TEST(ByteRange, NothingOfAnEmptyFileCanBeAsked) {
  EXPECT_EQ(parse_byte_range("bytes=0-", 0).kind, Kind::Unsatisfiable);
  EXPECT_EQ(parse_byte_range("bytes=-10", 0).kind, Kind::Unsatisfiable);
}

}  // namespace
}  // namespace qm::web
