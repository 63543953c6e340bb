#include "cache/cache.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::cache {
namespace {

std::shared_ptr<const std::string> text(const char* s) {
  return std::make_shared<const std::string>(s);
}

TEST(Cache, EvictsLeastRecentlyUsedUntilTheBytesFit) {
  Cache c(100);
  c.insert("a", text("A"), 40);
  c.insert("b", text("B"), 40);
  ASSERT_NE(c.get<std::string>("a"), nullptr);  // "a" is now newer than "b"
  c.insert("c", text("C"), 40);
  EXPECT_EQ(c.get<std::string>("b"), nullptr);
  EXPECT_EQ(*c.get<std::string>("a"), "A");
  EXPECT_EQ(*c.get<std::string>("c"), "C");
  const auto s = c.stats();
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.bytes, 80u);
  EXPECT_EQ(s.budget, 100u);
  EXPECT_EQ(s.hits, 3u);
  EXPECT_EQ(s.misses, 1u);
}

TEST(Cache, AValueLargerThanTheBudgetIsNotStoredAndRemovesTheOldOne) {
  Cache c(100);
  c.insert("k", text("small"), 10);
  auto held = c.get<std::string>("k");
  c.insert("k", text("huge"), 101);
  EXPECT_EQ(c.get<std::string>("k"), nullptr);
  EXPECT_EQ(c.stats().bytes, 0u);
  EXPECT_EQ(*held, "small") << "a value handed out stays valid after it left the cache";
}

TEST(Cache, ReplacingAKeyCountsOnlyTheNewSize) {
  Cache c(100);
  c.insert("k", text("one"), 60);
  c.insert("k", text("two"), 70);
  EXPECT_EQ(*c.get<std::string>("k"), "two");
  EXPECT_EQ(c.stats().bytes, 70u);
  EXPECT_EQ(c.stats().entries, 1u);
}

TEST(Cache, ABudgetOfZeroStoresNothing) {
  Cache c(0);
  c.insert("k", text("v"), 1);
  EXPECT_EQ(c.get<std::string>("k"), nullptr);
  EXPECT_EQ(c.stats().entries, 0u);
  EXPECT_EQ(c.stats().hits, 0u);
}

TEST(CacheBudgets, SharesAreExactForEveryTotalIncludingTheLargest) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t total;
    CacheBudgets want;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0}},
      {99, {39, 4, 29, 14, 4, 4}},
      {384ull << 20, {161061273, 20132659, 120795955, 60397977, 20132659, 20132659}},
      // 2^64-1 = 18446744073709551615: a 64-bit product would wrap long before this.
      {max,
       {7378697629483820646ull, 922337203685477580ull, 5534023222112865484ull,
        2767011611056432742ull, 922337203685477580ull, 922337203685477580ull}},
  };
  for (const auto& c : cases) {
    const auto b = split_budget(c.total);
    EXPECT_EQ(b.diff, c.want.diff) << c.total;
    EXPECT_EQ(b.snapshot, c.want.snapshot) << c.total;
    EXPECT_EQ(b.commit, c.want.commit) << c.total;
    EXPECT_EQ(b.blob, c.want.blob) << c.total;
    EXPECT_EQ(b.tree, c.want.tree) << c.total;
    EXPECT_EQ(b.blame, c.want.blame) << c.total;
  }
}

}  // namespace
}  // namespace qm::cache
