/*
 * Checks that HTTP dates and Unix seconds convert into each other. Writing yields one form only,
 * the fixed-length one, while reading takes that form and two older ones and gives no value for
 * malformed text. The round trip at the end ties the two functions together.
 */
#include "web/http_date.h"

#include <gtest/gtest.h>

namespace qm::web {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(format_http_date(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

TEST(HttpDate, ReadsAllThreeForms) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  // Two-digit years land in the right century: 94 is 1994, 24 is 2024 and 70 is 1970. The form
  // without a comma pads a one-digit day with a space, and the row for the 16th, ten days of 86400
  // seconds later, covers two digits there.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Thursday, 29-Feb-24 12:00:00 GMT", 1709208000},
      {"Thu Feb 29 12:00:00 2024", 1709208000},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_http_date(c.text);
    // Stops the test here, since the next line dereferences the value.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.seconds) << c.text;
  }
}

TEST(HttpDate, RefusesMalformedDates) {
  const char* bad[] = {
      "",
      "yesterday",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Sun, 32 Nov 1994 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",
      // 29 February only in leap years: not in 2023, nor in 1900 or 2100 (centuries
      // that 400 does not divide), in every form.
      "Wed, 29 Feb 2023 00:00:00 GMT",
      "Thu, 29 Feb 1900 00:00:00 GMT",
      "Mon, 29 Feb 2100 00:00:00 GMT",
      "Wednesday, 29-Feb-23 00:00:00 GMT",
      "Wed Feb 29 00:00:00 2023",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT trailing",
      "1994-11-06T08:49:37Z",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_http_date(text).has_value()) << text;
}

TEST(HttpDate, RoundTrips) {
  // 86399 is 23:59:59 on the first day, the last second before the date changes.
  for (std::int64_t t : {0LL, 1LL, 86399LL, 1700000000LL, 1767225600LL}) {
    EXPECT_EQ(parse_http_date(format_http_date(t)), t);
  }
}

}  // namespace
}  // namespace qm::web
