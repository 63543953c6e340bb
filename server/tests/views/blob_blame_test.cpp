// Cached blob reads and blame lookup on a real repository: which reads are
// kept, an abbreviation that git reads as a branch, and blame fetched only for
// the sides the rows have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/repo_state.h"
#include "base/api_error.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"
#include "views/blame_lookup.h"
#include "views/blob_at.h"

namespace qm::views {
namespace {

using diff::LineKind;
using diff::Row;
using testing::GitRepo;

class BlobBlame : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_fixture_git_environment();
    repo_.write("a.txt", "one\ntwo\n");
    first_ = repo_.commit_all("first");
    repo_.write("a.txt", "one\nTWO\nthree\n");
    second_ = repo_.commit_all("second");
    state::RepoState::Init init;
    init.slug = init.name = init.rel_path = "r";
    init.path = repo_.path();
    init.cache_bytes = 1 << 20;
    state_ = std::make_shared<state::RepoState>(std::move(init));
  }

  testing::TempDir tmp_;
  GitRepo repo_{tmp_ / "r"};
  std::shared_ptr<state::RepoState> state_;
  std::string first_, second_;
};

TEST_F(BlobBlame, BlobsAreKeptOnlyForRefsThatNameOneCommit) {
  auto full = blob_at(*state_, first_, "a.txt", 4194304);
  EXPECT_EQ(full->text, "one\ntwo\n");
  EXPECT_TRUE(full->pinned);
  EXPECT_EQ(blob_at(*state_, first_, "a.txt", 4194304), full);  // the stored value
  EXPECT_EQ(state_->blob_cache.stats().hits, 1u);

  // An abbreviation that is also a branch's name: git reads the branch.
  const std::string abbrev = first_.substr(0, 8);
  repo_.git("branch " + abbrev + " " + second_);
  auto shadowed = blob_at(*state_, abbrev, "a.txt", 4194304);
  EXPECT_EQ(shadowed->text, "one\nTWO\nthree\n");
  EXPECT_FALSE(shadowed->pinned);
  EXPECT_EQ(state_->blob_cache.stats().entries, 1u);

  // An abbreviation of the commit it names is pinned, in either case.
  auto upper = second_.substr(0, 9);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto abbreviated = blob_at(*state_, upper, "a.txt", 4194304);
  EXPECT_TRUE(abbreviated->pinned);
  EXPECT_EQ(state_->blob_cache.stats().entries, 2u);

  // Too large for the limit: no text, kept like any answer. A folder is an error, not kept.
  EXPECT_EQ(blob_at(*state_, second_, "a.txt", 3)->text, std::nullopt);
  EXPECT_EQ(state_->blob_cache.stats().entries, 3u);
  try {
    blob_at(*state_, second_, "", 4194304);
    ADD_FAILURE() << "the root folder read as content";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiError::Kind::Git);
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_EQ(state_->blob_cache.stats().entries, 3u);
}

TEST_F(BlobBlame, BlameIsFetchedOnlyForTheSidesTheRowsHave) {
  const std::vector<Row> diff_rows = {
      Row{LineKind::Hunk, {}, {}, std::string("@@ -1,2 +1,3 @@"), {}},
      Row{LineKind::Ctx, 1, 1, std::string("one"), {}},
      Row{LineKind::Del, 2, {}, std::string("two"), {}},
      Row{LineKind::Add, {}, 2, std::string("TWO"), {}},
      Row{LineKind::Add, {}, 3, std::string("three"), {}},
      Row{LineKind::Add, {}, 9, std::string("beyond the file"), {}},
  };
  std::vector<Row> rows = diff_rows;
  blame_lookup(*state_, "a.txt", rows, first_, second_);
  EXPECT_EQ(state_->blame_cache.stats().misses, 2u);
  EXPECT_EQ(rows[0].b, std::nullopt);
  EXPECT_EQ(rows[1].b, std::nullopt);
  EXPECT_EQ(rows[2].b, first_);
  EXPECT_EQ(rows[3].b, second_);
  EXPECT_EQ(rows[4].b, second_);
  EXPECT_EQ(rows[5].b, std::nullopt);

  // Only added rows: the old side is not fetched; no old revision: del rows unchanged.
  std::vector<Row> adds = {diff_rows[3]};
  blame_lookup(*state_, "a.txt", adds, "0000000000000000000000000000000000000000", second_);
  EXPECT_EQ(state_->blame_cache.stats().misses, 2u);
  EXPECT_EQ(adds[0].b, second_);
  std::vector<Row> dels = {diff_rows[2]};
  dels[0].b = "kept";
  blame_lookup(*state_, "a.txt", dels, std::nullopt, second_);
  EXPECT_EQ(dels[0].b, "kept");
  EXPECT_EQ(state_->blame_cache.stats().misses, 2u);

  // A failed blame gives no "b" and is not kept: the next lookup asks git again.
  std::vector<Row> failed = {diff_rows[3]};
  blame_lookup(*state_, "a.txt", failed, std::nullopt, "nope");
  EXPECT_EQ(failed[0].b, std::nullopt);
  blame_lookup(*state_, "a.txt", failed, std::nullopt, "nope");
  EXPECT_EQ(state_->blame_cache.stats().entries, 2u);
  EXPECT_EQ(state_->blame_cache.stats().misses, 4u);
}

}  // namespace
}  // namespace qm::views
