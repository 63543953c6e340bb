// Checkout locations and git directories, on real repositories and worktrees
// and on hand-written ".git" files.
#include <gtest/gtest.h>

#include "base/api_error.h"
#include "git/command.h"
#include "git/location.h"
#include "support/git_fixture.h"

namespace qm::git {
namespace {

namespace fs = std::filesystem;
using qm::testing::GitRepo;
using qm::testing::TempDir;
using qm::testing::write_file;

// The native-mode mapping: absolute paths as they are, nothing for the rest.
std::optional<fs::path> native(const fs::path& p) {
  if (p.is_absolute()) return p;
  return std::nullopt;
}

// No remote cache: every checkout follows the plain rules.
const fs::path kNoCache;

class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "a\n");
    repo.commit_all("first");
    repo.git("worktree add -q ../feature-wt -b feature");
  }
  TempDir tmp;
  fs::path root = tmp.path();
  GitRepo repo{root / "app"};
  fs::path worktree = root / "feature-wt";
};

TEST_F(LocationTest, OwnCheckoutIsPlain) {
  EXPECT_EQ(location_for_checkout(native, repo.path(), kNoCache),
            (RepoLocation{repo.path(), std::nullopt}));
  std::optional<GitDirs> dirs = find_git_dir(repo.path());
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->git_dir, repo.path() / ".git");
  EXPECT_EQ(dirs->common_dir, repo.path() / ".git");
}

TEST_F(LocationTest, LinkedWorktreeCarriesItsGitDirectory) {
  const fs::path private_dir = repo.path() / ".git" / "worktrees" / "feature-wt";
  RepoLocation loc = location_for_checkout(native, worktree, kNoCache);
  EXPECT_EQ(loc.work_tree, worktree);
  ASSERT_TRUE(loc.git_dir);
  EXPECT_TRUE(fs::equivalent(*loc.git_dir, private_dir));

  std::optional<GitDirs> dirs = find_git_dir(worktree);
  ASSERT_TRUE(dirs);
  EXPECT_TRUE(fs::equivalent(dirs->git_dir, private_dir));
  // Not normalised: the commondir text is joined as it stands.
  EXPECT_EQ(dirs->common_dir, dirs->git_dir / "../..");
  EXPECT_TRUE(fs::equivalent(dirs->common_dir, repo.path() / ".git"));

  // Git runs in the worktree through the location.
  EXPECT_EQ(git::run_ok(loc, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature\n");
  // A mapping that knows no such path leaves git to read the ".git" file itself.
  RepoLocation unmapped = location_for_checkout(
      [](const fs::path&) { return std::optional<fs::path>(); }, worktree, kNoCache);
  EXPECT_FALSE(unmapped.git_dir);
  EXPECT_EQ(git::run_ok(unmapped, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature\n");
}

TEST_F(LocationTest, RepoLocationStaysInsideTheSource) {
  EXPECT_EQ(repo_location(native, repo.path(), root, "", kNoCache),
            location_for_checkout(native, repo.path(), kNoCache));
  EXPECT_EQ(repo_location(native, repo.path(), root, "feature-wt", kNoCache),
            location_for_checkout(native, fs::canonical(worktree), kNoCache));

  // The key may name the repository's own checkout by its folder.
  EXPECT_EQ(repo_location(native, repo.path(), root, "app", kNoCache),
            location_for_checkout(native, fs::canonical(repo.path()), kNoCache));

  TempDir outside;
  fs::create_directories(outside / "elsewhere");
  write_file(root / "plain-file", "x");
  write_file(repo.path() / "src/x.txt", "x\n");
  repo.git("init -q --bare payload");
  GitRepo other(root / "other");
  other.write("o.txt", "o\n");
  other.commit_all("other");
  other.git("worktree add -q ../other-wt -b side");
  const std::string refused[] = {
      "missing-folder",
      "plain-file",
      "../" + outside.path().filename().string() + "/elsewhere",
      (outside / "elsewhere").string(),
      "app/../..",
      ".",
      // Absolute values inside the source root name real worktrees, but a key is
      // relative to the root and never replaces it.
      worktree.string(),
      fs::canonical(worktree).string(),
      (root / "app").string(),
      root.string(),
      // Existing folders that are not working trees of this repository: a plain
      // folder of its checkout, a repository carried as content inside it, and
      // another repository with its worktree.
      "app/src",
      "app/payload",
      "other",
      "other-wt",
  };
  for (const std::string& key : refused) {
    try {
      repo_location(native, repo.path(), root, key, kNoCache);
      ADD_FAILURE() << key << " was accepted";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind(), ApiError::Kind::NotFound);
      EXPECT_EQ(e.text(), "no worktree '" + key + "' in this repo");
    }
  }
}

TEST(GitDirFiles, HandWrittenDotGitFiles) {
  TempDir tmp;
  const fs::path wt = tmp / "wt";
  fs::create_directories(wt);
  struct Case {
    const char* text;
    std::optional<fs::path> git_dir;  // what find_git_dir finds
    bool located;                     // whether location_for_checkout carries it
  } cases[] = {
      {"gitdir: /code/app/.git/worktrees/feature\n", fs::path("/code/app/.git/worktrees/feature"),
       true},
      {"\n\n   gitdir:/code/app/.git/worktrees/feature  \n",
       fs::path("/code/app/.git/worktrees/feature"), true},
      {"gitdir: ../app/.git/worktrees/feature\n", wt / "../app/.git/worktrees/feature", false},
      {"GITDIR: /code/app/.git/worktrees/feature\n", std::nullopt, false},
      {"/code/app/.git/worktrees/feature\n", std::nullopt, false},
      {"gitdir\xff: /x\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(wt / ".git", c.text);
    std::optional<GitDirs> dirs = find_git_dir(wt);
    ASSERT_EQ(dirs.has_value(), c.git_dir.has_value());
    if (dirs) {
      EXPECT_EQ(dirs->git_dir, *c.git_dir);
      EXPECT_EQ(dirs->common_dir, *c.git_dir) << "no commondir file: its own common directory";
    }
    RepoLocation loc = location_for_checkout(native, wt, kNoCache);
    EXPECT_EQ(loc.work_tree, wt);
    EXPECT_EQ(loc.git_dir.has_value(), c.located);
  }
  // No ".git" at all, or a missing folder.
  EXPECT_FALSE(find_git_dir(tmp / "none"));
  EXPECT_EQ(location_for_checkout(native, tmp / "none", kNoCache),
            (RepoLocation{tmp / "none", std::nullopt}));
}

TEST(GitDirFiles, CommondirForms) {
  TempDir tmp;
  const fs::path gd = tmp / "gd";
  fs::create_directories(gd);
  struct Case {
    const char* text;
    fs::path common;
  } cases[] = {
      {"../..\n", gd / "../.."},
      {"/shared/common\n", "/shared/common"},
      {"  \n", gd},
      {"sub\n", gd / "sub"},
  };
  for (const Case& c : cases) {
    write_file(gd / "commondir", c.text);
    EXPECT_EQ(resolve_commondir(gd), (GitDirs{gd, c.common})) << c.text;
  }
  fs::remove(gd / "commondir");
  EXPECT_EQ(resolve_commondir(gd), (GitDirs{gd, gd}));
}

}  // namespace
}  // namespace qm::git

namespace qm::git {
namespace {

// A ".git" file in the remote cache comes from another machine: it may lead git
// only within its own source folder.
TEST(GitDirFiles, CacheCopiesKeepTheirGitDirectoryInsideTheirSource) {
  TempDir tmp;
  const fs::path cache = tmp / "remotes";
  GitRepo local(tmp / "code/private");
  local.write("p.txt", "private\n");
  local.commit_all("private");
  GitRepo mirrored(cache / "source-4/team/api");
  mirrored.write("a.txt", "a\n");
  mirrored.commit_all("api");
  mirrored.git("worktree add -q ../wt -b side");  // a ".git" file inside the source
  GitRepo neighbour(cache / "source-5/other");
  neighbour.write("n.txt", "n\n");
  neighbour.commit_all("neighbour");

  const fs::path checkout = cache / "source-4/copy";
  fs::create_directories(checkout);
  struct Case {
    std::string text;
    bool refused;
  } cases[] = {
      {"gitdir: " + (local.path() / ".git").string() + "\n", true},
      {"gitdir: ../../../code/private/.git\n", true},
      {"gitdir: " + (neighbour.path() / ".git").string() + "\n", true},
      {"gitdir: ../team/api/.git\n", false},
      {"gitdir: " + (cache / "source-4/team/api/.git").string() + "\n", false},
      {"gitdir: " + (cache / "source-4/missing").string() + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(checkout / ".git", c.text);
    const RepoLocation loc = location_for_checkout(native, checkout, cache);
    EXPECT_EQ(loc.work_tree, checkout);
    if (c.refused) {
      EXPECT_EQ(loc.git_dir, fs::path(REFUSED_GIT_DIR));
      EXPECT_THROW(run_ok(loc, {"rev-parse", "HEAD"}), GitError);
    } else {
      EXPECT_NE(loc.git_dir, fs::path(REFUSED_GIT_DIR));
      EXPECT_EQ(run_ok(loc, {"rev-parse", "HEAD"}), mirrored.git("rev-parse HEAD") + "\n");
    }
    // Outside the cache the same file follows the plain rules.
    EXPECT_NE(location_for_checkout(native, checkout, kNoCache).git_dir, fs::path(REFUSED_GIT_DIR));
  }

  // A real linked worktree inside the source, reached by a worktree key.
  const RepoLocation wt =
      repo_location(native, mirrored.path(), cache / "source-4", "team/wt", cache);
  ASSERT_TRUE(wt.git_dir);
  EXPECT_NE(*wt.git_dir, fs::path(REFUSED_GIT_DIR));
  EXPECT_EQ(run_ok(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "side\n");
}

}  // namespace
}  // namespace qm::git
