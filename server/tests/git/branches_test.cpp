// Branch readers on real repositories and clones: existence, the default
// branch guess in rule order, the upstream and how far a branch lags behind it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/branches.h"
#include "git/location.h"
#include "git/refs.h"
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

// The guess from a snapshot of the files equals git's guess wherever it gives
// one, and gives one in every case but the first branch by name and a HEAD
// outside refs/heads.
TEST_F(BranchesTest, GuessFromTheFilesIsGitsGuessOrNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // after one commit on main
    bool files_tell;
  };
  const Case cases[] = {
      {"main wins over master", {"branch master", "checkout -q master"}, true},
      {"master", {"branch -m master"}, true},
      {"checked-out branch", {"branch -m trunk", "branch feature"}, true},
      {"origin/HEAD to a local branch",
       {"branch develop", "update-ref refs/remotes/origin/develop HEAD",
        "symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/develop"},
       true},
      {"origin/HEAD to a branch that is not local",
       {"update-ref refs/remotes/origin/stable HEAD",
        "symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/stable"},
       true},
      {"origin/HEAD holding an id", {"branch -m trunk", "update-ref --no-deref refs/remotes/origin/HEAD HEAD"}, true},
      {"packed refs", {"branch -m master", "branch zeta", "pack-refs --all"}, true},
      {"first branch by name when detached",
       {"branch -m trunk", "branch feature", "checkout -q --detach"},
       false},
      {"HEAD outside refs/heads",
       {"branch -m trunk", "update-ref refs/remotes/origin/x HEAD",
        "symbolic-ref HEAD refs/remotes/origin/x"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GitRepo repo(dir / "repo");
    repo.commit_all("first");
    for (const std::string& command : c.commands) repo.git(command);
    const GitDirs dirs = *find_git_dir(repo.path());
    const std::optional<RefsSnapshot> refs = read_refs_from_files(dirs);
    ASSERT_TRUE(refs);
    const std::optional<std::string> guess = default_branch_from_refs(*refs, dirs.common_dir);
    if (c.files_tell) {
      EXPECT_EQ(guess, default_branch_guess(repo.path()));
    } else {
      EXPECT_EQ(guess, std::nullopt);
    }
  }

  TempDir unborn_dir;
  GitRepo unborn(unborn_dir / "repo");
  unborn.git("symbolic-ref HEAD refs/heads/trunk");
  const GitDirs dirs = *find_git_dir(unborn.path());
  EXPECT_EQ(default_branch_from_refs(*read_refs_from_files(dirs), dirs.common_dir), "main");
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
