#include "base/orderings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "support/temp_dir.h"

namespace qm::ordering {
namespace {

struct Branch {  // the shape of the branches subsystem's BranchInfo
  std::string name;
  bool is_base = false;
  bool is_current = false;
};

std::vector<std::string> names(const std::vector<Branch>& bs) {
  std::vector<std::string> out;
  for (const auto& b : bs) out.push_back(b.name);
  return out;
}

using V = std::vector<std::string>;

TEST(Orderings, ByAsciiLowercaseKeepsCollectedOrderOfEquals) {
  V paths{"b", "A", "a", "\xC3\x89t\xC3\xA9", "Zed", "e"};
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return by_ascii_lowercase(a, b);
  });
  // Only A..Z fold; "É" (C3 89) stays a byte above every ASCII letter.
  EXPECT_EQ(paths, (V{"A", "a", "b", "e", "Zed", "\xC3\x89t\xC3\xA9"}));
  EXPECT_FALSE(by_ascii_lowercase("A", "a"));
  EXPECT_FALSE(by_ascii_lowercase("a", "A"));
  EXPECT_TRUE(by_ascii_lowercase("ab", "abc"));
}

TEST(Orderings, ByFileNameComparesRawBytes) {
  testing::TempDir tmp;
  for (const char* n : {"alpha", "Zeta", "beta", "_x", "\xC3\xA9"})
    testing::write_file(tmp / n, "");
  std::vector<std::filesystem::directory_entry> entries(
      std::filesystem::directory_iterator(tmp.path()), std::filesystem::directory_iterator());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return by_file_name(a, b); });
  V got;
  for (const auto& e : entries) got.push_back(e.path().filename().native());
  EXPECT_EQ(got, (V{"Zeta", "_x", "alpha", "beta", "\xC3\xA9"}));
  EXPECT_TRUE(by_file_name(std::filesystem::path("/z/Zeta"), std::filesystem::path("/a/alpha")));
}

TEST(Orderings, BranchListOrder) {
  struct Case {
    std::vector<Branch> listed;
    V sorted;
  };
  const Case cases[] = {
      // base first, current second, then by lower-cased name
      {{{"zeta"}, {"main", true, false}, {"Feature", false, true}, {"beta"}, {"alpha"}},
       {"main", "Feature", "alpha", "beta", "zeta"}},
      // a current branch that is also the base comes first, once
      {{{"b"}, {"main", true, true}, {"a"}}, {"main", "a", "b"}},
      // equal after lower-casing: git's order is kept
      {{{"Topic"}, {"topic"}, {"TOPIC"}}, {"Topic", "topic", "TOPIC"}},
      {{{"topic"}, {"Topic"}}, {"topic", "Topic"}},
      // full Unicode lower-casing: "Éclair" sorts as "éclair", after "zoo" by bytes,
      // and equal to "éclair" (kept in order)
      {{{"\xC3\x89"
         "clair"},
        {"zoo"},
        {"\xC3\xA9"
         "clair"},
        {"Eagle"}},
       {"Eagle", "zoo",
        "\xC3\x89"
        "clair",
        "\xC3\xA9"
        "clair"}},
      // Greek capitals lower-case too (ASCII-only folding would put "Ωmega" first by bytes)
      {{{"\xCE\xA9mega"}, {"\xCE\xB1lpha"}}, {"\xCE\xB1lpha", "\xCE\xA9mega"}},
  };
  for (const auto& c : cases) {
    auto list = c.listed;
    std::stable_sort(list.begin(), list.end(), branch_list_order<Branch>);
    EXPECT_EQ(names(list), c.sorted);
  }
  EXPECT_EQ(unicode_lowercase("\xC3\x80"
                              "B\xCE\xA3"),
            "\xC3\xA0"
            "b\xCF\x82");                                 // ÀBΣ -> àbς (final sigma)
  EXPECT_EQ(unicode_lowercase("\xC4\xB0"), "i\xCC\x87");  // İ -> i + combining dot (full mapping)
}

TEST(Orderings, ByTablePosition) {
  const std::unordered_map<std::string, std::size_t> table{{"b.rs", 0}, {"a.rs", 1}, {"c.rs", 2}};
  auto sort_by = [](V list, const auto& t) {
    std::stable_sort(list.begin(), list.end(), [&](const std::string& a, const std::string& b) {
      return by_table_position(a, b, t);
    });
    return list;
  };
  EXPECT_EQ(sort_by({"x.rs", "c.rs", "a.rs", "w.rs", "b.rs"}, table),
            (V{"b.rs", "a.rs", "c.rs", "x.rs", "w.rs"}));
  EXPECT_EQ(sort_by({"x", "w", "v"}, table), (V{"x", "w", "v"}));  // all missing: unchanged
  const std::map<std::string, std::size_t> empty;
  EXPECT_EQ(sort_by({"c.rs", "a.rs"}, empty), (V{"c.rs", "a.rs"}));
  EXPECT_FALSE(by_table_position("x", "y", table));
  EXPECT_FALSE(by_table_position("a.rs", "a.rs", table));
}

}  // namespace
}  // namespace qm::ordering
