// The worktree listing: real linked worktrees (locked, prunable, detached)
// and the porcelain parser on the forms git prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/worktrees.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::shell_quote;
using qm::testing::TempDir;

TEST(ListWorktrees, MainLockedAndPrunableWorktrees) {
  qm::testing::use_fixture_git_environment();
  TempDir tmp;
  GitRepo repo(tmp / "repo");
  std::string head = repo.commit_all("first");
  const std::string locked = (tmp / "wt-locked").string();
  const std::string gone = (tmp / "wt-gone").string();
  repo.git("worktree add -q -b feat " + shell_quote(locked));
  repo.git("worktree lock --reason 'on a stick' " + shell_quote(locked));
  repo.git("worktree add -q --detach " + shell_quote(gone));
  // Removing the folder without telling git leaves git's record of the worktree in the repository,
  // so the entry is still listed, now as prunable.
  std::filesystem::remove_all(gone);

  std::vector<WorktreeEntry> entries = list_worktrees(repo.path());
  // git's order: the main worktree, then the linked ones by path.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, repo.path().string());
  EXPECT_TRUE(entries[0].is_main);
  EXPECT_EQ(entries[0].head, head);
  EXPECT_EQ(entries[0].branch, "main");
  EXPECT_FALSE(entries[0].locked || entries[0].prunable);

  // "wt-gone" sorts before "wt-locked", so it is entry 1 although it was added second.
  const WorktreeEntry& detached = entries[1];
  EXPECT_EQ(detached.path, gone);
  EXPECT_FALSE(detached.is_main);
  EXPECT_EQ(detached.head, head);
  EXPECT_EQ(detached.branch, std::nullopt);
  EXPECT_TRUE(detached.prunable);
  EXPECT_FALSE(detached.locked);

  const WorktreeEntry& stick = entries[2];
  EXPECT_EQ(stick.path, locked);
  EXPECT_FALSE(stick.is_main);
  EXPECT_EQ(stick.branch, "feat");
  EXPECT_TRUE(stick.locked);
  EXPECT_FALSE(stick.prunable);
  for (const WorktreeEntry& e : entries) {
    // The listing reports every entry as readable, even the one whose folder is gone, and leaves
    // rel_path and watched_as unset.
    EXPECT_TRUE(e.readable);
    EXPECT_FALSE(e.rel_path || e.watched_as);
  }

  // Listed from a linked worktree, the main one still comes first.
  EXPECT_EQ(list_worktrees(locked), entries);
  // A folder that does not exist gives an empty list and not an exception.
  EXPECT_TRUE(list_worktrees(tmp / "not-a-repo").empty());
}

// A folder name and a lock reason may hold line feeds (and a path may end in
// a CR): with NUL-ended lines none of them starts an entry or an attribute.
TEST(ListWorktrees, LineFeedsInFolderNamesAndLockReasonsStartNoEntry) {
  qm::testing::use_fixture_git_environment();
  TempDir tmp;
  GitRepo repo(tmp / "repo");
  const std::string head = repo.commit_all("first");
  // Read line by line, this name would start another entry for /etc; the whole name, with its
  // final CR, must come back unchanged.
  const std::string odd = (tmp / "wt\nworktree /etc\r").string();
  repo.git("worktree add -q --detach " + shell_quote(odd));
  repo.git("worktree lock --reason " + shell_quote("why\nbranch refs/heads/forged\nprunable") + " " +
           shell_quote(odd));

  const std::vector<WorktreeEntry> entries = list_worktrees(repo.path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, repo.path().string());
  EXPECT_EQ(entries[1].path, odd);
  EXPECT_EQ(entries[1].head, head);
  // The lock reason holds a "branch" line and a "prunable" line. Splitting at line feeds would
  // give this entry the branch "forged" and mark it prunable, although it is detached and its
  // folder is there.
  EXPECT_EQ(entries[1].branch, std::nullopt);
  EXPECT_TRUE(entries[1].locked);
  EXPECT_FALSE(entries[1].prunable);
}

TEST(ParseWorktreePorcelain, AttributesAndOddLines) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of the literal. As a plain C string the text would end at
  // the first NUL, right after the ignored HEAD line, and no entry would be parsed.
  const std::string text =
      "HEAD ignored-before-first-entry\0"
      "worktree /code/app\r\0"
      "HEAD 1111111111111111111111111111111111111111\0"
      "branch refs/heads/refs/heads/main\0"
      "\0"
      "worktree /code/bare\0"
      "bare\0"
      "\0"
      "worktree /code/wt\nworktree /code/fake\0"
      "HEAD 2222222222222222222222222222222222222222\0"
      "detached\0"
      "locked a reason\nbranch refs/heads/fake\0"
      "prunable gitdir file points to non-existent location\0"
      "future-attribute yes\0\0"s;
  std::vector<WorktreeEntry> entries = parse_worktree_porcelain(text);
  // An entry starts only at a "worktree" line, so the HEAD before the first one is dropped; the
  // empty lines and the unknown future-attribute start nothing either.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/code/app\r");
  EXPECT_EQ(entries[0].head, "1111111111111111111111111111111111111111");
  EXPECT_EQ(entries[0].branch, "main");
  EXPECT_TRUE(entries[0].is_main);
  EXPECT_EQ(entries[1].path, "/code/bare");
  // The bare entry has no HEAD line: its head is then an empty string, while a branch that is not
  // given is nullopt.
  EXPECT_EQ(entries[1].head, "");
  EXPECT_EQ(entries[1].branch, std::nullopt);
  // Position decides this flag: the first entry is the main worktree, and later ones are not.
  EXPECT_FALSE(entries[1].is_main);
  EXPECT_EQ(entries[2].path, "/code/wt\nworktree /code/fake");
  EXPECT_TRUE(entries[2].locked);
  EXPECT_TRUE(entries[2].prunable);
  EXPECT_EQ(entries[2].branch, std::nullopt);
  EXPECT_TRUE(parse_worktree_porcelain(""s).empty());
}

}  // namespace
}  // namespace qm::git
