// The remembered paths on real folders: every change on the way to a kept
// entry forgets it before the next question, changes beside it or inside it
// keep it, links are never kept, and the set stays within its bound.
#include "os/stable_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/temp_dir.h"

namespace qm::os {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// code/group/repo/.git (a folder with a file) plus a sibling repository, under
// the temporary folder with its links resolved.
struct Tree {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path repo = root / "code" / "group" / "repo";
  fs::path git = repo / ".git";
  Tree() {
    fs::create_directories(git / "refs");
    write_file(git / "HEAD", "ref: refs/heads/main\n");
    fs::create_directories(root / "code" / "group" / "other" / ".git");
  }
};

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

TEST(StablePaths, EveryChangeOnThePathForgetsItAndOthersKeepIt) {
  struct Case {
    const char* what;
    std::function<void(Tree&)> change;
    bool kept;
  } cases[] = {
      {"nothing", [](Tree&) {}, true},
      {"a file made in the checkout", [](Tree& t) { write_file(t.repo / "new.txt", "x"); }, true},
      {"a file written inside .git",
       [](Tree& t) { write_file(t.git / "refs" / "main", "abc\n"); }, true},
      {"a folder made inside .git", [](Tree& t) { fs::create_directories(t.git / "objects"); },
       true},
      {"a sibling checkout removed",
       [](Tree& t) { fs::remove_all(t.root / "code" / "group" / "other"); }, true},
      {"a file beside the code folder", [](Tree& t) { write_file(t.root / "note", "x"); }, true},
      {".git removed", [](Tree& t) { fs::remove_all(t.git); }, false},
      {".git renamed away", [](Tree& t) { fs::rename(t.git, t.repo / "git.old"); }, false},
      {".git replaced by a folder renamed over it",
       [](Tree& t) {
         fs::remove_all(t.git / "refs");
         fs::remove(t.git / "HEAD");
         fs::create_directories(t.repo / "other.git");
         fs::rename(t.repo / "other.git", t.git);
       },
       false},
      {".git made unreadable", [](Tree& t) { ::chmod(t.git.c_str(), 0); }, false},
      {"the checkout removed", [](Tree& t) { fs::remove_all(t.repo); }, false},
      {"the checkout renamed", [](Tree& t) { fs::rename(t.repo, t.repo.parent_path() / "moved"); },
       false},
      {"a folder above renamed and a link put in its place",
       [](Tree& t) {
         const fs::path group = t.root / "code" / "group";
         fs::rename(group, t.root / "elsewhere");
         fs::create_directory_symlink(t.root / "elsewhere", group);
       },
       false},
      {"the code folder renamed", [](Tree& t) {
         fs::rename(t.root / "code", t.root / "code2");
       },
       false},
  };
  for (const Case& c : cases) {
    Tree t;
    StablePaths paths;
    EXPECT_TRUE(paths.add_if(t.git, [&] { return present(t.git); })) << c.what;
    ASSERT_TRUE(paths.contains(t.git)) << c.what;
    c.change(t);
    EXPECT_EQ(paths.contains(t.git), c.kept) << c.what;
    EXPECT_EQ(paths.size(), c.kept ? 1u : 0u) << c.what;
    ::chmod(t.git.c_str(), 0755);
    // Checked again and found good again, it is kept again, unless a link
    // now leads there.
    if (!c.kept && present(t.git)) {
      EXPECT_TRUE(paths.add_if(t.git, [] { return true; })) << c.what;
      EXPECT_EQ(paths.contains(t.git), fs::canonical(t.git) == t.git) << c.what;
    }
  }
}

TEST(StablePaths, OnlyGoodCheckedPlainPathsAreKept) {
  Tree t;
  const fs::path linked_repo = t.root / "linked";
  fs::create_directory_symlink(t.repo, linked_repo);
  const fs::path linked_git = t.root / "code" / "group" / "other" / "linkgit";
  fs::create_directory_symlink(t.git, t.root / "code" / "group" / "other" / "linkgit");
  struct Case {
    const char* what;
    fs::path path;
    bool answer;
  } cases[] = {
      {"the check answered no", t.git, false},
      {"a link on the way", linked_repo / ".git", true},
      {"the last entry a link", linked_git, true},
      {"relative", fs::path("code/group/repo/.git"), true},
      {"not lexically normal", t.repo / "." / ".git", true},
      {"a dot-dot", t.repo / ".." / "repo" / ".git", true},
  };
  for (const Case& c : cases) {
    StablePaths paths;
    int checks = 0;
    auto holds = [&] {
      ++checks;
      return c.answer;
    };
    EXPECT_EQ(paths.add_if(c.path, holds), c.answer) << c.what;
    EXPECT_EQ(checks, 1) << c.what;
    EXPECT_FALSE(paths.contains(c.path)) << c.what;
    EXPECT_EQ(paths.size(), 0u) << c.what;
  }
}

TEST(StablePaths, KeepsAtMostItsCapacityAndSharesFolders) {
  Tree t;
  StablePaths paths(2);
  const fs::path other = t.root / "code" / "group" / "other" / ".git";
  const fs::path third = t.root / "code" / "group" / "third" / ".git";
  fs::create_directories(third);
  for (const fs::path& p : {t.git, other, third}) EXPECT_TRUE(paths.add_if(p, [] { return true; }));
  EXPECT_TRUE(paths.contains(t.git));
  EXPECT_TRUE(paths.contains(other));
  EXPECT_FALSE(paths.contains(third)) << "over the capacity";
  // The two share every folder above their checkouts; one going keeps the other.
  fs::remove_all(t.repo);
  EXPECT_FALSE(paths.contains(t.git));
  EXPECT_TRUE(paths.contains(other));
  EXPECT_TRUE(paths.add_if(third, [] { return true; }));
  EXPECT_TRUE(paths.contains(third));
  // A change on the shared part forgets both.
  fs::rename(t.root / "code", t.root / "moved");
  EXPECT_FALSE(paths.contains(other));
  EXPECT_FALSE(paths.contains(third));
  EXPECT_EQ(paths.size(), 0u);
}

// A change made while the check runs (after its look) is not missed.
TEST(StablePaths, AChangeDuringTheCheckKeepsNothing) {
  Tree t;
  StablePaths paths;
  EXPECT_TRUE(paths.add_if(t.git, [&] {
    const bool there = present(t.git);
    fs::remove_all(t.git);
    return there;
  }));
  EXPECT_FALSE(paths.contains(t.git));
}

}  // namespace
}  // namespace qm::os
