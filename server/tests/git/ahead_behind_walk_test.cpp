// Counts of many tips from one walk against git's own per-tip counts, on a
// real repository with merges (criss-cross among them) and commits dated
// before their parents, with and without a commit-graph.
#include "git/ahead_behind_walk.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "git/branch_listing.h"
#include "support/exec_fake_programs.h"
#include "support/git_fixture.h"
#include "support/git_recorder.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::shell_quote;
using qm::testing::TempDir;

// An empty commit with both dates set, so a child can be older than its parent.
void commit_at(const GitRepo& repo, const std::string& message, const std::string& date) {
  qm::testing::run_shell_ok(fmt::format(
      "cd {} && {} GIT_AUTHOR_DATE={} GIT_COMMITTER_DATE={} git -c commit.gpgsign=false "
      "commit -q --allow-empty -m {}",
      shell_quote(repo.path().string()), qm::testing::git_fixture_env(repo.path().parent_path()),
      date, date, shell_quote(message)));
}

void merge_at(const GitRepo& repo, const std::string& other, const std::string& date) {
  qm::testing::run_shell_ok(fmt::format(
      "cd {} && {} GIT_AUTHOR_DATE={} GIT_COMMITTER_DATE={} git -c commit.gpgsign=false "
      "merge -q --no-ff -m {} {}",
      shell_quote(repo.path().string()), qm::testing::git_fixture_env(repo.path().parent_path()),
      date, date, shell_quote("merge " + other), shell_quote(other)));
}

AheadBehind git_counts(const GitRepo& repo, const std::string& base, const std::string& tip) {
  const std::string out = repo.git("rev-list --left-right --count " + base + "..." + tip);
  const auto tab = out.find('\t');
  return {static_cast<std::uint32_t>(std::stoul(out.substr(tab + 1))),
          static_cast<std::uint32_t>(std::stoul(out.substr(0, tab)))};
}

class AheadBehindWalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }

  // A main line of 40 commits; side lines forked along it, some merged back
  // into main and some with main merged into them, two that merge each other
  // (criss-cross), one dated long before its parents, one at main's tip and
  // one that main contains.
  GitRepo make_history() {
    GitRepo repo(tmp.path() / "history");
    int minute = 0;
    const auto at = [&] { return fmt::format("2024-01-01T{:02}:{:02}:00Z", minute / 60, minute % 60); };
    for (int i = 0; i < 40; ++i, ++minute) commit_at(repo, fmt::format("main {}", i), at());
    const auto side = [&](const std::string& name, int back, int commits) {
      repo.git(fmt::format("checkout -q -b {} main~{}", name, back));
      for (int k = 0; k < commits; ++k, ++minute) commit_at(repo, name, at());
    };
    side("early", 35, 3);
    side("middle", 20, 5);
    side("late", 2, 1);
    side("merged", 30, 4);
    repo.git("checkout -q main");
    merge_at(repo, "merged", at()), ++minute;
    side("catching-up", 25, 2);
    merge_at(repo, "main", at()), ++minute;
    commit_at(repo, "after catching up", at()), ++minute;
    side("cross-a", 15, 2);
    side("cross-b", 15, 2);
    merge_at(repo, "cross-a", at()), ++minute;
    repo.git("checkout -q cross-a");
    merge_at(repo, "cross-b~1", at()), ++minute;
    side("skewed", 10, 0);
    commit_at(repo, "skewed one", "2001-01-01T00:00:00Z");
    commit_at(repo, "skewed two", "2001-01-01T00:01:00Z");
    repo.git("checkout -q -b at-tip main");
    repo.git("branch contained main~5");
    repo.git("checkout -q main");
    for (int i = 0; i < 3; ++i, ++minute) commit_at(repo, fmt::format("main late {}", i), at());
    return repo;
  }

  std::vector<std::string> branch_names(const GitRepo& repo) {
    std::vector<std::string> names;
    const std::string out = repo.git("for-each-ref --format='%(refname:lstrip=2)' refs/heads");
    for (std::size_t pos = 0; pos < out.size();) {
      std::size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      if (end > pos) names.push_back(out.substr(pos, end - pos));
      pos = end + 1;
    }
    return names;
  }

  TempDir tmp;
};

TEST_F(AheadBehindWalkTest, EveryTipsCountsEqualGitsWithAndWithoutACommitGraph) {
  GitRepo repo = make_history();
  const std::vector<std::string> names = branch_names(repo);
  ASSERT_GE(names.size(), 10u);
  for (const bool graph : {false, true}) {
    SCOPED_TRACE(graph ? "with a commit-graph" : "without a commit-graph");
    if (graph) repo.git("commit-graph write --reachable");
    for (const std::string base : {"main", "middle", "cross-b", "skewed"}) {
      SCOPED_TRACE(base);
      std::vector<std::string> tips;
      for (const std::string& name : names) tips.push_back(repo.git("rev-parse refs/heads/" + name));
      const auto counts = ahead_behind_in_one_walk(repo.path(), repo.git("rev-parse " + base), tips);
      ASSERT_TRUE(counts.has_value());
      ASSERT_EQ(counts->size(), names.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ((*counts)[i], git_counts(repo, base, "refs/heads/" + names[i]));
      }
    }
  }
}

TEST_F(AheadBehindWalkTest, IdsGitDoesNotKnowGiveNothing) {
  GitRepo repo = make_history();
  const std::string main = repo.git("rev-parse main");
  const std::string unknown(40, 'a');
  EXPECT_FALSE(ahead_behind_in_one_walk(repo.path(), main, {unknown}).has_value());
  EXPECT_FALSE(ahead_behind_in_one_walk(repo.path(), unknown, {main}).has_value());
  EXPECT_FALSE(ahead_behind_in_one_walk(repo.path(), "main", {main}).has_value());  // not an id
  const auto same = ahead_behind_in_one_walk(repo.path(), main, {main, main});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, (std::vector<AheadBehind>{{0, 0}, {0, 0}}));
}

// Many branches: one walk for all of them instead of a rev-list each, and the
// rows hold git's own numbers. (The walk is stopped once the rest of the
// history counts for no branch, which stops the recorder's wrapper with it, so
// it shows among the started calls only.)
TEST_F(AheadBehindWalkTest, ABranchListOfManyBranchesCountsInOneGitRun) {
  GitRepo repo = make_history();
  const std::vector<std::string> names = branch_names(repo);
  std::vector<BranchInfo> rows;
  std::vector<qm::testing::GitCall> calls;
  std::size_t started = 0;
  {
    qm::testing::GitRecorder recorder;
    qm::testing::ScopedPath path(recorder.bin_dir());
    rows = list_branches(repo.path(), "main", "main", std::string("main"));
    calls = recorder.calls();
    started = recorder.started();
  }
  for (const qm::testing::GitCall& call : calls) {
    EXPECT_EQ(std::find(call.args.begin(), call.args.end(), "--count"), call.args.end());
  }
  // Both listings, the base's id and the walk; a first version probe at most.
  EXPECT_LE(started, 5u);
  ASSERT_EQ(rows.size(), names.size());
  for (const BranchInfo& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ((AheadBehind{row.ahead, row.behind}), git_counts(repo, "main", "refs/heads/" + row.name));
  }
}

TEST_F(AheadBehindWalkTest, ABaseThatNamesNoCommitCountsEveryBranchZero) {
  GitRepo repo = make_history();
  for (const BranchInfo& row : list_branches(repo.path(), "main", "no-such-branch", std::nullopt)) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.ahead, 0u);
    EXPECT_EQ(row.behind, 0u);
  }
}

}  // namespace
}  // namespace qm::git
