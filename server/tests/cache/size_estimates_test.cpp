// The size estimates against hand-counted values: the statistics' "bytes" are
// these formulas, so each term is pinned.
#include "cache/size_estimates.h"

#include <gtest/gtest.h>

namespace qm::cache {
namespace {

using diff::LineKind;
using diff::Row;
using diff::Segment;

TEST(SizeEstimates, DiffLikeValuesCountPathsRowsAndPieces) {
  diff::DiffFile file;
  file.path = "src/a.c";                                                             // 7
  file.old_path = "src/old-name.c";                                                  // not counted
  file.rows.push_back(Row{LineKind::Hunk, {}, {}, std::string("@@ -1 +1 @@"), {}});  // 40 + 11
  file.rows.push_back(Row{LineKind::Del,
                          1,
                          {},
                          std::vector<Segment>{{false, "ab"}, {true, "c"}},
                          {}});  // 40 + (2 + 8) + (1 + 8)
  EXPECT_EQ(file_size_estimate(file), 64u + 7 + 51 + 59);

  git::CommitDiff commit;
  commit.diff.files = {file};
  commit.diff.added_folders = {"src"};
  EXPECT_EQ(commit_diff_size_estimate(commit), 640u + 181 + 24 + 3);

  git::RangeDiff range;
  range.diff = commit.diff;
  range.commits.resize(2);
  EXPECT_EQ(range_diff_size_estimate(range), 128u + 181 + 27 + 512);
  EXPECT_EQ(snapshot_size_estimate(commit.diff, "2026-01-01T00:00:00Z"), 128u + 181 + 27 + 20);
}

TEST(SizeEstimates, ListingsBlobsAndBlame) {
  EXPECT_EQ(tree_size_estimate(git::TreeListing{{"a", "bc"}, false}), 64u + 25 + 26);
  EXPECT_EQ(blob_size_estimate(BlobValue{std::string("hello\n")}), 70u);
  EXPECT_EQ(blob_size_estimate(BlobValue{std::nullopt}), 64u);
  EXPECT_EQ(blame_size_estimate(git::BlameMap{{1, "x"}, {2, "y"}}), 64u + 96);
}

}  // namespace
}  // namespace qm::cache
