// The ".git" rule of a checkout and the readability of a linked worktree's git
// data, on real folders, links, FIFOs and worktrees made by git.
#include "repos/checkout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::repos {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The remote cache sits beside the code root, so for a root of tmp/code it is tmp/remotes, outside
// the tree under test.
Config config_for(const fs::path& code_root, bool native) {
  Config c;
  c.native = native;
  c.code_root = code_root;
  c.remote_cache_root = code_root.parent_path() / "remotes";
  return c;
}

// ASSERT_EQ needs a function returning void and leaves only this helper: if mkfifo fails the test
// is marked failed, but the caller carries on with no FIFO planted.
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

TEST(HasGitDir, FoldersFilesAndLinksCountNothingElseDoes) {
  TempDir tmp;
  fs::create_directories(tmp / "real.git");
  struct Case {
    std::string name;
    // Gets a checkout folder that already exists and plants its ".git", or nothing.
    std::function<void(const fs::path&)> make;
    bool present;
  };
  // The two link cases differ only in their target: real.git exists and gone.git is never made, so
  // the answer must follow the link rather than accept the link's own entry.
  const Case cases[] = {
      {"folder", [](const fs::path& c) { fs::create_directories(c / ".git"); }, true},
      {"worktree file",
       [](const fs::path& c) { testing::write_file(c / ".git", "gitdir: /elsewhere\n"); }, true},
      {"link to a folder",
       [&](const fs::path& c) { fs::create_directory_symlink(tmp / "real.git", c / ".git"); },
       true},
      {"dangling link",
       [&](const fs::path& c) { fs::create_directory_symlink(tmp / "gone.git", c / ".git"); },
       false},
      {"no .git", [](const fs::path&) {}, false},
      {"fifo", [](const fs::path& c) { make_fifo(c / ".git"); }, false},
  };
  for (const auto& c : cases) {
    // The case name doubles as the folder name, so names must be unique and hold no slash;
    // otherwise one case would find the ".git" of another.
    const fs::path checkout = tmp / "checkouts" / c.name;
    fs::create_directories(checkout);
    c.make(checkout);
    EXPECT_EQ(has_git_dir(checkout), c.present) << c.name;
  }
  // Here the checkout folder itself is missing, not just its ".git".
  EXPECT_FALSE(has_git_dir(tmp / "checkouts" / "never made"));
}

// Each worktree's ".git" below is planted by hand except the real one; a
// FIFO must be refused without opening it for a blocking read, or this test
// would hang.
TEST(LinkedWorktreeReadable, Table) {
  testing::use_fixture_git_environment();
  TempDir tmp;
  const fs::path code = tmp / "code";
  testing::GitRepo repo(code / "repo");
  // The new branch of "worktree add -b" starts at HEAD, so the repository needs a commit first.
  repo.commit_all("first");
  repo.git("worktree add -q -b feat " + testing::shell_quote((code / "real").string()));
  // Git names a worktree's data folder after the last part of its path, here "real". The planted
  // files below point at this folder, so the assertion must hold before the table means anything.
  const fs::path git_dir = code / "repo/.git/worktrees/real";
  ASSERT_TRUE(fs::is_directory(git_dir));

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // plants the worktree's ".git"
    bool readable;
  };
  const Case cases[] = {
      {"gitdir to a folder",
       [&](const fs::path& w) { testing::write_file(w / ".git", "gitdir: " + git_dir.string()); },
       true},
      {"gitdir with white space",
       [&](const fs::path& w) {
         testing::write_file(w / ".git", "\n  gitdir:\t " + git_dir.string() + " \r\n");
       },
       true},
      {"gitdir to nothing",
       [&](const fs::path& w) {
         testing::write_file(w / ".git", "gitdir: " + (tmp / "gone").string());
       },
       false},
      {"relative gitdir",
       [](const fs::path& w) { testing::write_file(w / ".git", "gitdir: ../repo/.git"); }, false},
      {"other text", [](const fs::path& w) { testing::write_file(w / ".git", "hello\n"); }, false},
      {"not UTF-8",
       [&](const fs::path& w) {
         testing::write_file(w / ".git", "gitdir: " + git_dir.string() + "\xff");
       },
       false},
      {"over 8 KiB",
       [&](const fs::path& w) {
         // The target is valid and trailing white space is accepted above, so only the size can
         // refuse this one: 8192 spaces plus "gitdir: " and the path exceed 8 KiB.
         testing::write_file(w / ".git", "gitdir: " + git_dir.string() + std::string(8192, ' '));
       },
       false},
      {"folder", [](const fs::path& w) { fs::create_directories(w / ".git"); }, true},
      {"missing", [](const fs::path&) {}, false},
      {"fifo", [](const fs::path& w) { make_fifo(w / ".git"); }, false},
  };
  const Config native = config_for(code, true);
  for (const auto& c : cases) {
    // Planted under the code root, apart from the worktree git made, whose own ".git" stays intact
    // for the check after the loop.
    const fs::path w = code / "planted" / c.name;
    fs::create_directories(w);
    c.make(w);
    EXPECT_EQ(linked_worktree_readable(native, w.string()), c.readable) << c.name;
  }
  EXPECT_TRUE(linked_worktree_readable(native, (code / "real").string()));
  EXPECT_FALSE(linked_worktree_readable(native, "relative/path"));

  // In container mode a path outside the code root cannot be reached at all,
  // and neither can a gitdir outside it.
  const fs::path outside = tmp / "outside";
  // A complete ".git" folder, so the two answers for this path can differ only by mode.
  fs::create_directories(outside / ".git");
  const Config container = config_for(code, false);
  EXPECT_FALSE(linked_worktree_readable(container, outside.string()));
  EXPECT_TRUE(linked_worktree_readable(native, outside.string()));
  // This worktree lies inside the code root and only its gitdir leads out, so the container's
  // refusal must come from checking the target as well.
  const fs::path pointing_out = code / "points-out";
  fs::create_directories(pointing_out);
  testing::write_file(pointing_out / ".git", "gitdir: " + outside.string() + "/.git");
  EXPECT_FALSE(linked_worktree_readable(container, pointing_out.string()));
  EXPECT_TRUE(linked_worktree_readable(native, pointing_out.string()));
}

}  // namespace
}  // namespace qm::repos
