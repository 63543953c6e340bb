#include "cache/cache.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace qm::cache {
namespace {

std::shared_ptr<const std::string> text(const char* s) {
  return std::make_shared<const std::string>(s);
}

// The values a cache still holds under `keys`, in the order of `keys`. Each
// lookup refreshes its entry.
std::vector<std::string> kept(Cache<std::string>& c, std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const char* k : keys) {
    if (auto v = c.get(k)) out.push_back(*v);
  }
  return out;
}

// A cache hands back only the type it stores: a lookup cannot be read as
// another type, and another type cannot be stored.
template <class T>
constexpr bool string_cache_takes =
    std::is_invocable_v<decltype(&Cache<std::string>::insert), Cache<std::string>&,
                        const std::string&, std::shared_ptr<const T>, std::size_t>;
static_assert(string_cache_takes<std::string>);
static_assert(!string_cache_takes<int>);
static_assert(std::is_same_v<decltype(std::declval<Cache<std::string>&>().get("k")),
                             std::shared_ptr<const std::string>>);

TEST(Cache, EvictsLeastRecentlyUsedUntilTheBytesFit) {
  Cache<std::string> c(100);
  c.insert("a", text("A"), 40);
  c.insert("b", text("B"), 40);
  ASSERT_NE(c.get("a"), nullptr);  // "a" is now newer than "b"
  c.insert("c", text("C"), 40);
  EXPECT_EQ(c.get("b"), nullptr);
  EXPECT_EQ(*c.get("a"), "A");
  EXPECT_EQ(*c.get("c"), "C");
  const auto s = c.stats();
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.bytes, 80u);
  EXPECT_EQ(s.budget, 100u);
  EXPECT_EQ(s.hits, 3u);
  EXPECT_EQ(s.misses, 1u);
}

// Lookups and replacements both make an entry the most recent; evictions then
// take the others oldest first, one at a time, as each insert needs room.
TEST(Cache, EvictionOrderFollowsLookupsAndReplacements) {
  Cache<std::string> c(100);
  c.insert("a", text("A"), 25);
  c.insert("b", text("B"), 25);
  c.insert("c", text("C"), 25);
  c.insert("d", text("D"), 25);    // oldest to newest: a b c d
  ASSERT_NE(c.get("a"), nullptr);  // b c d a
  c.insert("c", text("C2"), 25);   // b d a c
  c.get("missing");                // a miss changes nothing

  c.insert("e", text("E"), 25);  // b goes
  EXPECT_EQ(kept(c, {"a", "b", "c", "d", "e"}), (std::vector<std::string>{"A", "C2", "D", "E"}));
  // Those lookups leave a c d e, oldest first; a value of 50 needs the two oldest.
  c.insert("f", text("F"), 50);
  EXPECT_EQ(kept(c, {"a", "b", "c", "d", "e", "f"}), (std::vector<std::string>{"D", "E", "F"}));
  // A replacement that grows evicts others, never itself.
  c.insert("d", text("D2"), 75);
  EXPECT_EQ(kept(c, {"d", "e", "f"}), (std::vector<std::string>{"D2"}));
  EXPECT_EQ(c.stats().bytes, 75u);
  EXPECT_EQ(c.stats().entries, 1u);
}

TEST(Cache, BudgetEdges) {
  struct Case {
    const char* what;
    std::size_t budget;
    std::size_t earlier;  // size of a value stored first under "k"; 0: none
    std::size_t size;     // size of the value stored then under "k"
    bool stored;
    std::uint64_t bytes_after;
  };
  const Case cases[] = {
      {"exactly the budget is stored", 100, 0, 100, true, 100},
      {"one byte over is not", 100, 0, 101, false, 0},
      {"one byte over removes the earlier value", 100, 10, 101, false, 0},
      {"a replacement counts only the new size", 100, 60, 70, true, 70},
      {"a budget of zero stores nothing sized", 0, 0, 1, false, 0},
      {"a budget of zero keeps a value of size zero", 0, 0, 0, true, 0},
  };
  for (const auto& t : cases) {
    Cache<std::string> c(t.budget);
    if (t.earlier > 0) c.insert("k", text("earlier"), t.earlier);
    auto held = c.get("k");
    c.insert("k", text("new"), t.size);
    auto now = c.get("k");
    EXPECT_EQ(now != nullptr, t.stored) << t.what;
    if (now) {
      EXPECT_EQ(*now, "new") << t.what;
    }
    EXPECT_EQ(c.stats().bytes, t.bytes_after) << t.what;
    EXPECT_EQ(c.stats().entries, t.stored ? 1u : 0u) << t.what;
    if (held) {
      EXPECT_EQ(*held, "earlier") << t.what << ": a value handed out outlives its entry";
    }
  }
}

TEST(Cache, AValueOverTheBudgetEvictsNothingElse) {
  Cache<std::string> c(100);
  c.insert("a", text("A"), 50);
  c.insert("b", text("B"), 50);
  c.insert("c", text("C"), 101);
  EXPECT_EQ(kept(c, {"a", "b", "c"}), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c.stats().bytes, 100u);
}

TEST(Cache, ValuesAreSharedNotCopied) {
  Cache<std::vector<int>> c(10);
  auto v = std::make_shared<const std::vector<int>>(std::vector<int>{1, 2, 3});
  c.insert("k", v, 1);
  EXPECT_EQ(c.get("k").get(), v.get());
  EXPECT_EQ(v.use_count(), 2);
  c.insert("k2", std::make_shared<const std::vector<int>>(), 10);  // evicts "k"
  EXPECT_EQ(v.use_count(), 1) << "the cache let go of the evicted value";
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
