// Branch readers on real repositories and clones: existence, the default
// branch guess in rule order, the upstream and how far a branch lags behind it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/branches.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::shell_quote;
using qm::testing::TempDir;

class BranchesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }

  // An origin with main and develop (HEAD on develop) and a clone of it.
  GitRepo make_clone() {
    GitRepo origin(tmp / "origin");
    origin.commit_all("first");
    origin.git("checkout -q -b develop");
    origin.commit_all("on develop");
    GitRepo clone(tmp / "clone", false);
    origin.git("clone -q . " + shell_quote(clone.path().string()));
    return clone;
  }

  TempDir tmp;
};

TEST_F(BranchesTest, ExistenceIsAboutLocalBranchesOnly) {
  GitRepo clone = make_clone();
  EXPECT_TRUE(branch_exists(clone.path(), "develop"));
  EXPECT_FALSE(branch_exists(clone.path(), "main"));  // only origin/main
  EXPECT_FALSE(branch_exists(clone.path(), "origin/main"));
  EXPECT_FALSE(branch_exists(clone.path(), "--all"));
  EXPECT_FALSE(branch_exists(tmp / "nowhere", "develop"));
}

TEST_F(BranchesTest, DefaultGuessFollowsOriginHeadWhenItIsLocal) {
  GitRepo clone = make_clone();
  clone.git("branch main origin/main");
  EXPECT_EQ(default_branch_guess(clone.path()), "develop");

  clone.git("checkout -q main");
  clone.git("branch -D develop");
  EXPECT_EQ(default_branch_guess(clone.path()), "main");
}

TEST_F(BranchesTest, DefaultGuessRulesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // after one commit on main
    std::string expected;
  };
  const Case cases[] = {
      {"main wins over master", {"branch master", "checkout -q master"}, "main"},
      {"master", {"branch -m master"}, "master"},
      {"checked-out branch", {"branch -m trunk", "branch feature"}, "trunk"},
      {"first branch by name when detached",
       {"branch -m trunk", "branch feature", "checkout -q --detach"},
       "feature"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    GitRepo repo(dir / "repo");
    repo.commit_all("first");
    for (const std::string& command : c.commands) repo.git(command);
    EXPECT_EQ(default_branch_guess(repo.path()), c.expected) << c.name;
  }

  TempDir unborn_dir;
  GitRepo unborn(unborn_dir / "repo");
  unborn.git("symbolic-ref HEAD refs/heads/trunk");
  EXPECT_EQ(default_branch_guess(unborn.path()), "main");
}

TEST_F(BranchesTest, UpstreamBehindAndTheBaseToCompareWith) {
  GitRepo clone = make_clone();
  GitRepo origin(tmp / "origin", false);
  clone.git("checkout -q -b main origin/main");
  EXPECT_EQ(upstream_of(clone.path(), "main"), std::nullopt);  // up to date

  origin.git("checkout -q main");
  for (int i = 0; i < 3; ++i) origin.commit_all("ahead on origin");
  clone.git("fetch -q origin");
  EXPECT_EQ(upstream_of(clone.path(), "main"), (Upstream{"origin/main", 3}));
  EXPECT_EQ(base_or_upstream(clone.path(), "main"), "origin/main");

  clone.commit_all("local work");
  EXPECT_EQ(upstream_of(clone.path(), "main"), (Upstream{"origin/main", 3}));
  EXPECT_EQ(base_or_upstream(clone.path(), "main"), "main");

  clone.git("branch solo");
  for (const char* branch : {"solo", "missing", "-x"}) {
    EXPECT_EQ(upstream_of(clone.path(), branch), std::nullopt) << branch;
    EXPECT_EQ(base_or_upstream(clone.path(), branch), branch);
  }
}

}  // namespace
}  // namespace qm::git
