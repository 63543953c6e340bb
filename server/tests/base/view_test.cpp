// View kinds and labels: the exact kind texts (no other case, no blanks) and
// each label form, with ids cut at seven characters rather than bytes.
#include "base/view.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ViewKind, OnlyTheEightExactTextsAreKinds) {
  // Relies on the kinds being numbered 0 to 7 without gaps; a kind added after them is not covered
  // until the bound is raised.
  for (int i = 0; i < 8; ++i) {
    const auto kind = static_cast<ViewKind>(i);
    EXPECT_EQ(view_kind_from_str(view_kind_text(kind)), kind);
  }
  EXPECT_EQ(view_kind_text(ViewKind::BranchPair), "branch_pair");
  EXPECT_EQ(view_kind_text(ViewKind::Working), "working");
  // "commits" is a word used in range labels, yet it is not a kind text.
  for (const char* text : {"Branch", " branch", "branch ", "", "BRANCH", "commits", "merge"}) {
    EXPECT_EQ(view_kind_from_str(text), std::nullopt) << text;
  }
}

TEST(ViewLabel, EachKindAndKeyForm) {
  // The two ids differ from the first digit on, so a label with its sides swapped shows up.
  const std::string id_a = "0123456789abcdef0123456789abcdef01234567";
  const std::string id_b = "fedcba9876543210fedcba9876543210fedcba98";
  struct Case {
    ViewKind kind;
    std::string key;
    std::string label;
  };
  // Pair labels name the second side first: "main..topic" reads "branch topic vs branch main",
  // while a range keeps the order of its key. A pair key without ".." is taken as the right-hand
  // side and the left stays unnamed. For the working tree, the text after the slash names it, or
  // the whole key if there is no slash, so "ends/" leaves the name empty.
  const Case cases[] = {
      {ViewKind::Branch, "feature/x", "branch feature/x"},
      {ViewKind::Commit, id_a, "commit 0123456"},
      {ViewKind::Commit, "abc", "commit abc"},
      {ViewKind::BranchPair, "main..topic", "branch topic vs branch main"},
      {ViewKind::BranchPair, "main", "branch vs branch main"},
      {ViewKind::CommitPair, id_a + ".." + id_b, "commit fedcba9 vs commit 0123456"},
      {ViewKind::CommitPair, "x", "commit vs commit x"},
      {ViewKind::Range, id_a + ".." + id_b, "commits 0123456..fedcba9"},
      {ViewKind::Range, "a...b", "commits a...b"},
      {ViewKind::Range, "ab", "range ab"},
      {ViewKind::Tree, "branch:main", "all files on main"},
      {ViewKind::Tree, "branch:", "all files on "},
      {ViewKind::Tree, id_a, "all files @ 0123456"},
      {ViewKind::Disk, "anything", "entire code base"},
      {ViewKind::Working, "", "uncommitted changes"},
      {ViewKind::Working, "wt/feature-1", "uncommitted changes in feature-1"},
      {ViewKind::Working, "single", "uncommitted changes in single"},
      {ViewKind::Working, "ends/", "uncommitted changes in "},
      // Seven characters, not bytes: no character is split.
      {ViewKind::Commit, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "commit \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {ViewKind::Tree, "\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5\u672c",
       "all files @ \u65e5\u672c\u8a9e\u65e5\u672c\u8a9e\u65e5"},
  };
  for (const Case& c : cases) {
    // View takes key, branch, kind, a different order from Case; the branch is left empty, so each
    // label comes from kind and key alone.
    EXPECT_EQ(view_label(View{c.key, std::nullopt, c.kind}), c.label) << c.key;
  }
}

// Two views are the same when key and kind match. The key is compared with its case, so "k" and
// "K" are different views.
TEST(View, BranchIsNotPartOfIdentity) {
  const View a{"k", "one", ViewKind::Commit};
  EXPECT_TRUE(a.same_view(View{"k", std::nullopt, ViewKind::Commit}));
  EXPECT_FALSE(a.same_view(View{"k", "one", ViewKind::Tree}));
  EXPECT_FALSE(a.same_view(View{"K", "one", ViewKind::Commit}));
}

}  // namespace
}  // namespace qm
