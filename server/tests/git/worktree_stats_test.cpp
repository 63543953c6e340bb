/*
 * Runs numstat on real git checkouts and checks the WorkingStat it returns: added and deleted
 * lines, changed files, a modification time in milliseconds and whether the line counts are
 * partial. The fixture gives each test a fresh repository; a test usually commits a base, changes
 * the work tree and then asks for the figures. The expected numbers come from hand counts, from
 * git's own --numstat or from the file list of run_diff. One test also passes an SQLite index,
 * which can supply the line counts of untracked files in place of reading them.
 */
#include "git/worktree_stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "git/command.h"
#include "git/diff_run.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::run_shell_ok;
using qm::testing::shell_quote;
using qm::testing::TempDir;

class WorktreeStatsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }
  git::RepoLocation location() const { return {repo.path(), std::nullopt}; }
  void shell(const std::string& script) const {
    run_shell_ok(fmt::format("cd {} && {}", shell_quote(repo.path().string()), script));
  }
  // Sets a path's modification time (seconds since the epoch, with fraction).
  void touch(const std::string& rel, const std::string& when) const {
    shell(fmt::format("touch -h -d @{} {}", when, shell_quote(rel)));
  }

  // Declared before repo, whose path lies inside it: members are built in this order and destroyed
  // in reverse, so the folder outlives the repository object.
  TempDir tmp;
  GitRepo repo{tmp / "repo"};
};

TEST_F(WorktreeStatsTest, CleanCheckoutHasNoFigures) {
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  EXPECT_EQ(numstat(location(), std::nullopt), WorkingStat{});
}

TEST_F(WorktreeStatsTest, ModifiedFileIsCountedAndDated) {
  repo.write("a.txt", "one\ntwo\n");
  repo.commit_all("first");
  repo.write("a.txt", "one\n2\n3\n4\n");
  touch("a.txt", "1700000000.123456789");
  const WorkingStat stat = numstat(location(), std::nullopt);
  // "two" is deleted and "2", "3" and "4" are added. The time is cut to whole milliseconds, so
  // 1700000000.123456789 becomes 1700000000123.
  EXPECT_EQ(stat, (WorkingStat{1700000000123, 3, 1, 1, false}));
}

// The figures must equal what git itself reports with --numstat against HEAD,
// plus the lines of every untracked file.
TEST_F(WorktreeStatsTest, MatchesGitNumstatPlusUntrackedLines) {
  repo.write("HEAD", "named like the base\n");
  repo.write("code/main.c", "int a;\nint b;\nint c;\n");
  repo.write("code/old_name.c", "keep\nthese\nlines\nhere\nplease\n");
  repo.write("sub/del.txt", "x\ny\n");
  repo.write("img.bin", std::string("\0\1\2", 3));
  repo.commit_all("first");
  repo.write("HEAD", "renamed base\nand more\n");
  repo.write("code/main.c", "int a;\nint bb;\n");
  repo.git("mv code/old_name.c code/new_name.c");
  repo.write("code/new_name.c", "keep\nthese\nlines\nhere\nplease\nnow\n");
  std::filesystem::remove(repo.path() / "sub/del.txt");
  repo.write("img.bin", std::string("\0\1\3", 3));
  repo.write("new/ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  repo.write("new/ten_lf.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  repo.write("new/empty.txt", "");
  repo.write("new/bin.dat", std::string("a\0b\nc\n", 6));
  repo.git("add -N code/new_name.c");  // the rename shows once git sees both sides

  std::uint64_t adds = 0, dels = 0, files = 0;
  std::istringstream lines(repo.git("diff --numstat -M HEAD --"));
  for (std::string line; std::getline(lines, line); ++files) {
    std::istringstream words(line);
    std::string a, d;
    words >> a >> d;
    // git prints "-" for both counts of a binary file, here img.bin; it adds no lines but is still
    // one of the files.
    adds += a == "-" ? 0 : std::stoull(a);
    dels += d == "-" ? 0 : std::stoull(d);
  }
  ASSERT_EQ(files, 5u);     // HEAD, main.c, the rename, sub/del.txt, img.bin
  adds += 10 + 10 + 0 + 0;  // the untracked files; the binary one counts nothing
  files += 4;

  // The tracked changes give 4 added and 5 deleted lines; the untracked files bring the totals to
  // 24 added, 5 deleted and 9 files. new/ten.txt counts ten lines although its last one has no
  // line feed.
  const WorkingStat stat = numstat(location(), std::nullopt);
  EXPECT_EQ(stat.adds, adds);
  EXPECT_EQ(stat.dels, dels);
  EXPECT_EQ(stat.files_changed, files);
  EXPECT_FALSE(stat.partial);
}

// The figures are those of the working diff's own list: untracked entries it
// cannot show as a file (a FIFO, links to a folder, out of the checkout or to
// nothing) count for neither, while a link to a file inside is a file.
TEST_F(WorktreeStatsTest, CountsTheUntrackedFilesTheWorkingDiffLists) {
  repo.write("a.txt", "a\n");
  repo.write("dir/inner.txt", "x\n");
  repo.commit_all("first");
  repo.write("a.txt", "b\n");
  repo.write("new.txt", "1\n2\n");
  const std::string outside = (tmp / "outside.txt").string();
  run_shell_ok("printf 'o\\no\\no\\n' > " + shell_quote(outside));
  shell("mkfifo pipe && ln -s " + shell_quote(outside) +
        " out-link && ln -s nowhere dangling && ln -s dir dir-link && ln -s new.txt in-link");
  const WorkingStat stat = numstat(location(), std::nullopt);
  const diff::DiffSet listed =
      run_diff(location(), DiffLimits{400, 60000, 6000, std::chrono::seconds(60), 4194304});
  std::vector<std::string> paths;
  for (const diff::DiffFile& file : listed.files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "in-link", "new.txt"}));
  EXPECT_EQ(stat.files_changed, listed.files.size());
  // One line from a.txt, two from new.txt and two from in-link, which is read through to new.txt.
  // Following out-link as well would add the three lines of the outside file and give 8.
  EXPECT_EQ(stat.adds, 1u + 2u + 2u);
  EXPECT_EQ(stat.dels, 1u);
  EXPECT_FALSE(stat.partial);
}

TEST_F(WorktreeStatsTest, DatesTheNewPathOfARenameAndTheFolderOfADeletion) {
  repo.write("keep/gone.txt", "x\n");
  repo.write("keep/other.txt", "o\n");
  repo.write("a/old.txt", "same text\nsame text\nsame text\n");
  repo.commit_all("first");
  repo.git("mv a/old.txt a/new.txt");
  std::filesystem::remove(repo.path() / "keep/gone.txt");
  touch("a/new.txt", "1600000000");
  // The folder dates are set after the move and the removal, since both change the time of the
  // folder they happen in.
  touch("a", "1500000000");
  touch("keep", "1650000000.5");
  WorkingStat stat = numstat(location(), std::nullopt);
  EXPECT_EQ(stat.files_changed, 2u);  // the rename counts once
  // The deleted file has no time of its own, so its folder's 1650000000.5 stands in, and it is
  // later than the renamed file's 1600000000.
  EXPECT_EQ(stat.touched_at, 1650000000500);
  // A work tree given with a trailing "/" dates the deletion the same way.
  EXPECT_EQ(numstat({repo.path() / "", std::nullopt}, std::nullopt), stat);
  touch("a/new.txt", "1700000000");
  stat = numstat(location(), std::nullopt);
  EXPECT_EQ(stat.touched_at, 1700000000000);
}

TEST_F(WorktreeStatsTest, CountsAtMost400UntrackedFiles) {
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  shell("mkdir u && for i in $(seq 1 450); do echo $i > u/f$i.txt; done");
  const WorkingStat stat = numstat(location(), std::nullopt);
  EXPECT_EQ(stat.files_changed, 450u);
  // Each file holds one line, so 50 files were counted as changed without their lines, which is
  // what partial reports.
  EXPECT_EQ(stat.adds, 400u);
  EXPECT_TRUE(stat.partial);
}

TEST_F(WorktreeStatsTest, TakesLineCountsOfIndexedFilesFromTheIndex) {
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.write("known.txt", "1\n2\n");
  repo.write("pending.txt", "1\n2\n3\n");
  repo.write("other.txt", "1\n");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp / "index.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE repo_file (id INTEGER PRIMARY KEY, repo_id INTEGER NOT NULL, "
                   "path TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
                   "ctime_ns INTEGER NOT NULL DEFAULT 0, is_binary INTEGER NOT NULL DEFAULT 0, "
                   "lines INTEGER NOT NULL DEFAULT 0, indexed INTEGER NOT NULL DEFAULT 0, "
                   "body_bytes INTEGER NOT NULL DEFAULT 0, UNIQUE(repo_id, path));"
                   "INSERT INTO repo_file(repo_id, path, size, mtime_ns, lines, indexed) VALUES "
                   "(7, 'known.txt', 4, 0, 999, 1), (7, 'pending.txt', 6, 0, 555, 0), "
                   "(8, 'other.txt', 2, 0, 777, 1);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  // The stored line counts differ from the files' real ones, so the sum shows where each came
  // from. known.txt gives its stored 999; pending.txt has indexed = 0 and other.txt belongs to
  // repository 8, so both are read from disk and give 3 and 1.
  const WorkingStat with_index = numstat(location(), IndexHandle{db, 7});
  EXPECT_EQ(with_index.adds, 999u + 3u + 1u);
  EXPECT_EQ(with_index.files_changed, 3u);
  EXPECT_EQ(numstat(location(), std::nullopt).adds, 2u + 3u + 1u);

  // A query that fails falls back to reading the files.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE repo_file", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(numstat(location(), IndexHandle{db, 7}).adds, 6u);
  sqlite3_close(db);
}

TEST_F(WorktreeStatsTest, CheckoutWithoutCommitsCountsTheIndexAgainstTheEmptyTree) {
  repo.write("a.txt", "1\n2\n");
  repo.write("b.txt", "1\n");
  repo.git("add a.txt");
  // There is no HEAD commit to compare with here. The staged a.txt gives two lines and the
  // untracked b.txt one.
  const WorkingStat stat = numstat(location(), std::nullopt);
  EXPECT_EQ(stat.files_changed, 2u);
  EXPECT_EQ(stat.adds, 3u);
}

TEST_F(WorktreeStatsTest, FailingGitIsAnError) {
  TempDir plain;
  // The folder is not a repository, so git fails. The exception keeps that apart from the empty
  // figures of a clean checkout.
  EXPECT_THROW(numstat({plain.path(), std::nullopt}, std::nullopt), git::GitError);
}

}  // namespace
}  // namespace qm::git
