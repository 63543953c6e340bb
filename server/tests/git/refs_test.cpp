// The refs snapshot read from a real repository's files, checked against git's
// own listing; the cases that must go to git instead; and the entries that are
// never refs (symbolic refs, lock files, folders nested too deep, pipes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "git/command.h"
#include "git/refs.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::TempDir;
using qm::testing::write_file;

// Each test builds a real repository in its own temporary folder, changes it with git commands or
// by writing under .git, and compares the snapshot with git's listing or with known ids.
// read_refs_from_files takes the git directories and gives an empty optional when the files alone
// cannot answer, while read_refs takes a location and in that case still answers or throws
// GitError. The fixture's git environment is set once, before the first test of the suite. No
// repository state passes from one test to the next, so their order does not matter.
class RefsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }

  RepoLocation location() const { return RepoLocation{repo.path(), std::nullopt}; }
  // Both folders are the same because this is the main working tree; a linked worktree keeps its
  // HEAD in a folder of its own, so its test goes through read_refs instead.
  GitDirs dirs() const { return GitDirs{repo.path() / ".git", repo.path() / ".git"}; }

  // git's own listing of branches and remote-tracking branches, symbolic refs left out.
  std::map<std::string, std::string> git_listing() const {
    std::map<std::string, std::string> refs;
    std::istringstream lines(repo.git(
        "for-each-ref refs/heads refs/remotes --format='%(refname) %(objectname) %(symref)'"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      // An ordinary ref has an empty %(symref), so the third read finds no word and leaves symref
      // empty; a symbolic ref yields three words and is dropped.
      std::string name, id, symref;
      words >> name >> id >> symref;
      if (symref.empty()) refs[name] = id;
    }
    return refs;
  }

  // Must stay declared before repo, whose initializer uses it; destruction runs the other way
  // round, so repo is gone before tmp.
  TempDir tmp;
  GitRepo repo{tmp / "repo"};
};

TEST_F(RefsTest, MatchesGitForLooseAndPackedRefsNestedFoldersAndDetachedHead) {
  repo.write("a.txt", "one\n");
  std::string first = repo.commit_all("first");
  repo.write("a.txt", "two\n");
  std::string second = repo.commit_all("second");
  repo.git("branch feature/deep/x " + first);
  repo.git("branch topic");
  repo.git("update-ref refs/remotes/origin/main " + first);
  repo.git("update-ref refs/remotes/origin/team/work " + second);
  repo.git("symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main");
  // An annotated tag has an object id of its own, so packing also writes a peeled "^" line that
  // the reader must step over.
  repo.git("tag -a -m note v1 " + first);
  repo.git("pack-refs --all");
  // After packing, main moves as a loose file while packed-refs keeps the old id.
  repo.write("a.txt", "three\n");
  std::string third = repo.commit_all("third");
  repo.git("branch late");
  // Detaching at second, while main stands at third, makes the head differ from the tip of main,
  // so taking one for the other would show.
  repo.git("checkout -q --detach " + second);
  // Guards the setup: unless packed-refs still lists main, finding third below would not show that
  // a loose file wins over a packed line.
  ASSERT_NE(qm::testing::read_file(repo.path() / ".git/packed-refs").find("refs/heads/main"),
            std::string::npos);

  std::optional<RefsSnapshot> direct = read_refs_from_files(dirs());
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->refs, git_listing());
  EXPECT_EQ(direct->refs.at("refs/heads/main"), third);
  EXPECT_EQ(direct->refs.count("refs/remotes/origin/HEAD"), 0u);
  EXPECT_EQ(direct->refs.count("refs/tags/v1"), 0u);
  EXPECT_EQ(direct->head, second);
  EXPECT_FALSE(direct->head_ref);
  EXPECT_FALSE(strip_heads_prefix(*direct));
  EXPECT_EQ(read_refs(location()), *direct);
}

TEST_F(RefsTest, FreshRepositoryHasUnbornHead) {
  RefsSnapshot snapshot = read_refs(location());
  // An unborn branch is not an error: HEAD names a ref that does not exist yet, so the id is empty
  // while the ref name is still given.
  EXPECT_EQ(snapshot.head, "");
  EXPECT_EQ(snapshot.head_ref, "refs/heads/main");
  EXPECT_TRUE(snapshot.refs.empty());
  EXPECT_EQ(strip_heads_prefix(snapshot), "main");
}

TEST_F(RefsTest, BranchHeadResolvesThroughPackedRefs) {
  std::string id = repo.commit_all("first");
  repo.git("pack-refs --all");
  // Packing removed the loose file, so the id expected below can only come from packed-refs.
  ASSERT_FALSE(std::filesystem::exists(repo.path() / ".git/refs/heads/main"));
  RefsSnapshot snapshot = read_refs(location());
  EXPECT_EQ(snapshot.head, id);
  EXPECT_EQ(snapshot.head_ref, "refs/heads/main");
}

TEST_F(RefsTest, LinkedWorktreeReadsItsOwnHeadAndTheSharedRefs) {
  std::string first = repo.commit_all("first");
  std::string second = repo.commit_all("second");
  repo.git("worktree add -q -b side " + qm::testing::shell_quote((tmp / "wt").string()) + " " +
           first);
  // No git directory is given, so it has to be found from the worktree folder. Its HEAD is at
  // first and main is at second, so reading the main working tree's HEAD by mistake would fail
  // here.
  RefsSnapshot snapshot = read_refs(RepoLocation{tmp / "wt", std::nullopt});
  EXPECT_EQ(snapshot.head, first);
  EXPECT_EQ(snapshot.head_ref, "refs/heads/side");
  EXPECT_EQ(snapshot.refs.at("refs/heads/main"), second);
  EXPECT_EQ(snapshot.refs, git_listing());
  // The same through an explicit git directory, as a location names it.
  EXPECT_EQ(read_refs(RepoLocation{tmp / "wt", repo.path() / ".git/worktrees/wt"}), snapshot);
}

TEST_F(RefsTest, LockFilesPipesAndSymbolicRefsAreNeverBranches) {
  std::string id = repo.commit_all("first");
  const auto heads = repo.path() / ".git/refs/heads";
  write_file(heads / "main.lock", id + "\n");
  // The file's own name is harmless; it is left out because a folder above it ends in .lock.
  write_file(heads / "wip.lock/inner", id + "\n");
  write_file(heads / "alias", "ref: refs/heads/main\n");
  write_file(heads / "junk", "not an id\n");
  // Opening a pipe for reading blocks until a writer comes, so a reader that opened this one would
  // hang instead of failing.
  ASSERT_EQ(::mkfifo((heads / "pipe").c_str(), 0644), 0);

  RefsSnapshot snapshot = read_refs(location());
  EXPECT_EQ(snapshot.refs, (std::map<std::string, std::string>{{"refs/heads/main", id}}));
}

// The limit counts folders below refs/heads: d1/.../d16/leaf is still read, and one more folder,
// d17, puts its leaf out of reach.
TEST_F(RefsTest, FoldersNestedMoreThanSixteenLevelsAreNotRead) {
  std::string id = repo.commit_all("first");
  std::string sixteen, seventeen;
  for (int i = 1; i <= 16; ++i) sixteen += "d" + std::to_string(i) + "/";
  seventeen = sixteen + "d17/";
  write_file(repo.path() / ".git/refs/heads" / (sixteen + "leaf"), id + "\n");
  write_file(repo.path() / ".git/refs/heads" / (seventeen + "leaf"), id + "\n");

  RefsSnapshot snapshot = read_refs(location());
  EXPECT_EQ(snapshot.refs.count("refs/heads/" + sixteen + "leaf"), 1u);
  EXPECT_EQ(snapshot.refs.count("refs/heads/" + seventeen + "leaf"), 0u);
}

TEST_F(RefsTest, PackedRefsLinesOtherThanBranchesAreIgnored) {
  std::string id = repo.commit_all("first");
  // Removes the loose main while HEAD still names it, so both the ref and the head id must come
  // from the lines written next.
  repo.git("update-ref -d refs/heads/main");
  // Two lines survive: main, whose trailing carriage return is cut, and the remote one, whose
  // seven-digit id is just long enough. The six-digit id, the non-hex id, the line without a
  // space, the tag and the peeled line all drop out without failing the read.
  write_file(repo.path() / ".git/packed-refs",
             "# pack-refs with: peeled fully-peeled sorted \n" + id + " refs/heads/main\r\n" + id +
                 " refs/tags/v1\n^" + id + "\n" + "xyz refs/heads/bad-id\n" + id +
                 "refs/heads/no-space\n" + id.substr(0, 6) + " refs/heads/short\n" +
                 id.substr(0, 7) + " refs/remotes/origin/abbrev\n");
  std::optional<RefsSnapshot> snapshot = read_refs_from_files(dirs());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->refs,
            (std::map<std::string, std::string>{{"refs/heads/main", id},
                                                {"refs/remotes/origin/abbrev", id.substr(0, 7)}}));
  EXPECT_EQ(snapshot->head, id);
}

TEST_F(RefsTest, ReftableRepositoryIsReadThroughGit) {
  std::string id = repo.commit_all("first");
  repo.git("update-ref refs/remotes/origin/main " + id);
  repo.git("symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main");
  // The folder's presence alone makes the direct reader decline. It is empty and the refs are
  // still stored as files, so git can go on listing them.
  std::filesystem::create_directory(repo.path() / ".git/reftable");

  EXPECT_FALSE(read_refs_from_files(dirs()));
  RefsSnapshot snapshot = read_refs(location());
  // Only git's listing holds the symbolic remote head.
  EXPECT_EQ(snapshot.refs.at("refs/remotes/origin/HEAD"), id);
  EXPECT_EQ(snapshot.head, id);
  EXPECT_EQ(snapshot.head_ref, "refs/heads/main");
}

TEST_F(RefsTest, UnknownHeadOrMissingRepositoryGoesToGitAndFailsWithItsText) {
  repo.commit_all("first");
  write_file(repo.path() / ".git/HEAD", "garbage\n");
  EXPECT_FALSE(read_refs_from_files(dirs()));
  try {
    read_refs(location());
    // Without this the test would pass silently if read_refs returned instead of throwing.
    ADD_FAILURE() << "no error";
  } catch (const git::GitError& e) {
    EXPECT_NE(std::string(e.what()).find("not a git repository"), std::string::npos) << e.what();
  }

  TempDir plain;
  EXPECT_THROW(read_refs(RepoLocation{plain.path(), std::nullopt}), git::GitError);
}

TEST(StripHeadsPrefix, OnlyLocalBranchesHaveAName) {
  struct Case {
    std::optional<std::string> head_ref;
    std::optional<std::string> expected;
  };
  // Only the leading "refs/heads/" is cut, so later slashes stay, as in feature/x. A bare
  // "refs/heads" lacks the final slash and gives no name, like a remote ref or a detached head.
  const Case cases[] = {
      {"refs/heads/main", "main"},
      {"refs/heads/feature/x", "feature/x"},
      {"refs/remotes/origin/main", std::nullopt},
      {"refs/heads", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    RefsSnapshot snapshot;
    snapshot.head_ref = c.head_ref;
    EXPECT_EQ(strip_heads_prefix(snapshot), c.expected) << c.head_ref.value_or("(none)");
  }
}

}  // namespace
}  // namespace qm::git
