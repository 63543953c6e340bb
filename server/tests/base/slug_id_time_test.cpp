/*
 * Tests the helpers that make slugs, ids and timestamps and that convert between dates and day
 * counts. Tables fix the exact output where the input decides it, while new ids and the current
 * time are matched against a pattern because they vary from run to run. Day counts and seconds
 * both start at 1970-01-01 and are negative before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "base/civil_date.h"
#include "base/id.h"
#include "base/slug.h"
#include "base/timestamp.h"
#include "support/wait.h"

namespace qm::base {
namespace {

TEST(Slugify, Table) {
  struct Case {
    std::string name, slug;
  };
  // ASCII letters are lower-cased and digits kept; any run of other bytes becomes one "-", dropped
  // at either end. If nothing is left, the slug is "repo".
  const Case cases[] = {
      {" My Repo_two (old)! ", "my-repo-two-old"},
      {"", "repo"},
      {"___", "repo"},
      {"\xC3\xA9\xC3\xA8\xC3\xB1", "repo"},  // only non-ASCII letters
      {"Hello--World", "hello-world"},
      {"ABC123", "abc123"},
      {"-a-", "a"},
      {"caf\xC3\xA9 bar", "caf-bar"},
      {"a\xE2\x82\xAC\xE2\x82\xAC"
       "b",
       "a-b"},  // a run of others is one "-"
      {"2024", "2024"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.name), c.slug) << c.name;
}

TEST(NewId, HasMillisecondsDashSixHexAndGrowsWithTheClock) {
  // Thirteen digits without a leading zero hold for clocks from 2001 to 2286; at that fixed width,
  // ids from different milliseconds also sort by time as plain text.
  const std::regex shape("^([1-9][0-9]{12})-([0-9a-f]{6})$");
  // The match refers into the string it was run on, so each id is kept in a named variable while m
  // is read.
  std::smatch m;
  const std::string first = new_id();
  ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
  const long long first_ms = std::stoll(m[1]);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(first_ms, now_ms);
  // Allows five seconds for a slow run between making the id and reading the clock.
  EXPECT_GT(first_ms, now_ms - 5000);

  // Once the clock has reached the next millisecond, an id made then is later.
  const auto ms_now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  ASSERT_TRUE(qm::testing::eventually([&] { return ms_now() > first_ms; }));
  const std::string second = new_id();
  ASSERT_TRUE(std::regex_match(second, m, shape)) << second;
  EXPECT_GT(std::stoll(m[1]), first_ms);

  // The random part varies: 50 ids with one shared suffix would be a broken source.
  std::set<std::string> suffixes;
  // Thirteen digits and the dash take up positions 0 to 13, so the random part starts at 14.
  for (int i = 0; i < 50; ++i) suffixes.insert(new_id().substr(14));
  // Six hex digits give 16777216 values; the margin keeps a chance repeat from failing the test.
  EXPECT_GT(suffixes.size(), 40u);
}

TEST(Rfc3339, FractionHasOneToNineDigitsAndNoneWhenZero) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    std::string text;
  };
  // The nanoseconds are padded to nine digits and then lose their trailing zeros: 10 is 000000010
  // and prints as .00000001. Years outside 0 to 9999 do not fit four digits and give the 1970
  // text.
  const Case cases[] = {
      {1734240121, 0, "2024-12-15T05:22:01Z"},
      {1734240121, 500000000, "2024-12-15T05:22:01.5Z"},
      {1734240121, 123456000, "2024-12-15T05:22:01.123456Z"},
      {1734240121, 123456789, "2024-12-15T05:22:01.123456789Z"},
      {1734240121, 1, "2024-12-15T05:22:01.000000001Z"},
      {1734240121, 10, "2024-12-15T05:22:01.00000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, "1970-01-01T00:00:00Z"},  // year 10000: the fallback
      {-62167219201, 0, "1970-01-01T00:00:00Z"},  // year -1
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.secs, c.nanos), c.text) << c.secs;
}

TEST(Rfc3339, NowIsUtcAndEndsWithZ) {
  // The last digit of a fraction must be 1 to 9, which rules out trailing zeros.
  const std::regex shape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z$)");
  for (int i = 0; i < 20; ++i) {
    const auto t = now_rfc3339();
    EXPECT_TRUE(std::regex_match(t, shape)) << t;
  }
  // 250 microseconds are 250000 nanoseconds, padded to 000250000 and cut to .00025.
  const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1734240121)) +
                  std::chrono::microseconds(250);
  EXPECT_EQ(format_rfc3339(tp), "2024-12-15T05:22:01.00025Z");
}

TEST(CivilDate, RoundTripsAndKnowsLeapYears) {
  // These are checked while compiling, so both functions must stay constexpr.
  static_assert(days_from_civil(1970, 1, 1) == 0);
  static_assert(civil_from_days(-1).year == 1969);
  // Runs from before year 0 to past year 10000, in steps that land on changing months and days.
  for (std::int64_t days = -800000; days <= 3000000; days += 997) {
    const CivilDate d = civil_from_days(days);
    ASSERT_EQ(days_from_civil(d.year, d.month, d.day), days);
  }
  EXPECT_EQ(civil_from_days(days_from_civil(2000, 2, 29) + 1).month, 3u);
  EXPECT_EQ(civil_from_days(days_from_civil(1900, 2, 28) + 1).month, 3u);  // 1900: no leap day
  std::int64_t days = 0, second = 0;
  // Division must round down: -1 is day -1 plus 86399 seconds, where plain integer division would
  // give day 0 and a negative second.
  split_unix_seconds(-1, days, second);
  EXPECT_EQ(days, -1);
  EXPECT_EQ(second, 86399);
}

}  // namespace
}  // namespace qm::base
