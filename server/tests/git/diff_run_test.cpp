#include "git/diff_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "diff/diff_parser.h"
#include "git/command.h"
#include "os/child_run.h"
#include "support/exec_fake_programs.h"
#include "support/git_fixture.h"
#include "support/git_recorder.h"
#include "support/hostile_commits.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::run_shell_ok;
using qm::testing::shell_quote;
using qm::testing::TempDir;
using namespace std::chrono_literals;

const DiffLimits kWorktree{400, 60000, 6000, std::chrono::seconds(60), 4194304};
const DiffLimits kCommit{2000, 300000, 30000, std::chrono::seconds(120), 4194304};

// Children of this test process, alive or not yet reaped.
int child_processes() {
  int count = 0;
  for (const pid_t pid : qm::testing::all_processes()) {
    const auto stat = qm::testing::process_stat(pid);
    if (stat && stat->parent == ::getpid()) ++count;
  }
  return count;
}

std::vector<std::string> texts(const diff::DiffFile& file) {
  std::vector<std::string> out;
  for (const diff::Row& r : file.rows) out.push_back(row_text_string(r.t));
  return out;
}

class DiffRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }
  void TearDown() override {
    EXPECT_TRUE(os::running_commands().empty());
    EXPECT_EQ(child_processes(), 0);
  }
  RepoLocation location() const { return {repo.path(), std::nullopt}; }
  void shell(const std::string& script) const {
    run_shell_ok(fmt::format("cd {} && export {} && {}", shell_quote(repo.path().string()),
                             qm::testing::git_fixture_env(tmp.path()), script));
  }

  TempDir tmp;
  GitRepo repo{tmp / "repo"};
};

TEST_F(DiffRunTest, CommitOfManyFilesStopsAtTheFileLimitAndLeavesNothingRunning) {
  repo.write("README", "hello\n");
  repo.commit_all("first");
  // Built in a side index: adding 2500 files through the work tree is slow.
  shell(
      "export GIT_INDEX_FILE=../side-index && git read-tree HEAD && "
      "for k in 0 1 2 3 4; do eval b$k=$(echo \"line $k\" | git hash-object -w --stdin); done && "
      "for i in $(seq 1 2500); do eval b=\\$b$((i % 5)); "
      "printf '100644 %s\\tnew%d/f%d.txt\\n' $b $((i % 5)) $i; done | "
      "git update-index --add --index-info && "
      "git update-ref refs/heads/main $(git commit-tree -p HEAD -m many $(git write-tree))");
  const std::string id = repo.git("rev-parse HEAD");

  qm::testing::GitRecorder recorder;
  CommitDiff result;
  {
    qm::testing::ScopedPath path(recorder.bin_dir());
    result = commit_diff(repo.path(), id, kCommit);
  }
  // The totals, the record and the added folders all come from the one run.
  EXPECT_EQ(recorder.started(), 1u);
  EXPECT_EQ(result.commit.adds, 2500);
  EXPECT_EQ(result.diff.files.size(), 2000u);
  EXPECT_EQ(result.diff.truncated, diff::Truncation::Files);
  EXPECT_EQ(result.commit.sha, id);
  ASSERT_TRUE(result.parent);
  EXPECT_EQ(*result.parent, repo.git("rev-parse HEAD~1"));
  // Only the files that were kept are looked at: new4 sorts after the cut.
  EXPECT_EQ(result.diff.added_folders, (std::vector<std::string>{"new0", "new1", "new2", "new3"}));
  const diff::DiffFile& first = result.diff.files.front();
  EXPECT_EQ(first.status, diff::FileStatus::Added);
  EXPECT_EQ(first.adds, 1u);
}

// Whatever limit cuts a commit's diff, each kept file's counts and the
// commit's totals are git's own numstat counts, all from the one git run; a
// range's and the working tree's diffs count their kept files the same way.
TEST_F(DiffRunTest, ACutCommitCountsEveryLineAsGitDoes) {
  repo.write("docs/readme.txt", "docs\n");
  std::string before, after;
  for (int i = 1; i <= 120; ++i) {
    before += "line " + std::to_string(i) + "\n";
    after += (i % 3 == 0 ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  repo.write("big.po", before);
  repo.write("small.txt", "a\nb\n");
  repo.commit_all("first");
  // "+++ " and "--- " as content: counted, and no header to the parser.
  repo.write("big.po", "--- x\n+++ y\n" + after + "tail\n");
  repo.write("small.txt", "a\nc\nd\n");
  repo.write("docs/api/new.md", "n1\nn2\n");
  repo.write("fresh/deep/f.txt", "f\n");
  repo.commit_all("second");

  struct Numstat {
    std::string path;
    std::uint32_t adds, dels;
  };
  std::vector<Numstat> git_counts;
  std::int64_t adds = 0, dels = 0;
  std::istringstream numstat(repo.git("show --numstat --format= HEAD"));
  for (std::string line; std::getline(numstat, line);) {
    Numstat n{};
    std::istringstream fields(line);
    fields >> n.adds >> n.dels >> n.path;
    git_counts.push_back(n);
    adds += n.adds;
    dels += n.dels;
  }
  ASSERT_EQ(git_counts.size(), 4u);

  struct Case {
    const char* name;
    DiffLimits limits;
    std::size_t files;
  };
  const Case cases[] = {
      {"whole", kCommit, 4},
      {"rows of one file", {2000, 300000, 30, std::chrono::seconds(120), 4194304}, 4},
      {"rows of all files", {2000, 50, 30000, std::chrono::seconds(120), 4194304}, 1},
      {"files", {2, 300000, 30000, std::chrono::seconds(120), 4194304}, 2},
  };
  const auto expect_git_counts = [&](const diff::DiffSet& set, const Case& c) {
    ASSERT_EQ(set.files.size(), c.files);
    for (std::size_t i = 0; i < c.files; ++i) {
      EXPECT_EQ(set.files[i].path, git_counts[i].path);
      EXPECT_EQ(set.files[i].adds, git_counts[i].adds) << git_counts[i].path;
      EXPECT_EQ(set.files[i].dels, git_counts[i].dels) << git_counts[i].path;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("range");
      expect_git_counts(file_diff(repo.path(), "HEAD~1", "HEAD", c.limits).diff, c);
    }
    qm::testing::GitRecorder recorder;
    CommitDiff result;
    {
      qm::testing::ScopedPath path(recorder.bin_dir());
      result = commit_diff(repo.path(), "HEAD", c.limits);
    }
    EXPECT_EQ(recorder.started(), 1u);
    EXPECT_EQ(result.diff.truncated.has_value(), c.files != 4 || c.limits.max_file_rows == 30);
    ASSERT_EQ(result.diff.files.size(), c.files);
    for (std::size_t i = 0; i < c.files; ++i) {
      EXPECT_EQ(result.diff.files[i].path, git_counts[i].path);
      EXPECT_EQ(result.diff.files[i].adds, git_counts[i].adds) << git_counts[i].path;
      EXPECT_EQ(result.diff.files[i].dels, git_counts[i].dels) << git_counts[i].path;
    }
    EXPECT_EQ(result.commit.adds, adds);
    EXPECT_EQ(result.commit.dels, dels);
    // As asking git about each folder would give: docs was there before.
    const std::vector<std::string> new_folders = {"docs/api", "fresh", "fresh/deep"};
    const std::vector<std::string> kept_new(
        new_folders.begin(), new_folders.begin() + (c.files == 4 ? 3 : c.files == 2 ? 1 : 0));
    EXPECT_EQ(result.diff.added_folders, kept_new);
  }
  // The same changes uncommitted, every file tracked.
  repo.git("reset -q --soft HEAD~1");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("working tree, ") + c.name);
    expect_git_counts(run_diff(location(), c.limits), c);
  }
}

TEST_F(DiffRunTest, CommitAndRangeDiffsWithTheirDetails) {
  repo.write("src/a.txt", "one\r\ntwo\r\nthree\r\n");
  const std::string base = repo.commit_all("base");
  repo.write("src/a.txt", "one\r\n2\r\nthree\r\n");
  repo.write("src/new/b.txt", "b\n");
  repo.commit_all("change");
  repo.git("mv src/new/b.txt moved.txt");
  const std::string head = repo.commit_all("move");

  const CommitDiff commit = commit_diff(repo.path(), "HEAD~1", kCommit);
  ASSERT_EQ(commit.diff.files.size(), 2u);
  const diff::DiffFile& a = commit.diff.files[0];
  EXPECT_EQ(a.path, "src/a.txt");
  // CRLF lines arrive without their carriage return.
  EXPECT_EQ(texts(a), (std::vector<std::string>{"@@ -1,3 +1,3 @@", "one", "two", "2", "three"}));
  EXPECT_EQ(a.rows[1].o, 1u);
  EXPECT_EQ(a.rows[3].n, 2u);
  EXPECT_EQ(commit.diff.added_folders, std::vector<std::string>{"src/new"});

  const RangeDiff range = file_diff(repo.path(), base, head, kCommit);
  ASSERT_EQ(range.diff.files.size(), 2u);
  EXPECT_EQ(range.diff.files[0].path, "moved.txt");
  EXPECT_EQ(range.diff.files[0].status, diff::FileStatus::Added);
  ASSERT_EQ(range.commits.size(), 2u);
  EXPECT_EQ(range.commits[0].subject, "change");
  EXPECT_EQ(range.commits[0].adds, 2);
  EXPECT_EQ(range.head_short, repo.git("rev-parse --short " + head));
  EXPECT_EQ(range.base_short, repo.git("rev-parse --short " + base));
  EXPECT_TRUE(range.diff.added_folders.empty());

  try {
    commit_diff(repo.path(), "-x", kCommit);
    FAIL() << "a revision that looks like an option must be refused";
  } catch (const git::GitError& e) {
    EXPECT_EQ(e.kind(), git::GitError::Kind::Refused);
    EXPECT_STREQ(e.what(),
                 "refusing to pass \"-x\" to git: a value that begins with '-' is an option, not "
                 "a revision");
  }
  EXPECT_THROW(commit_diff(repo.path(), "no-such-branch", kCommit), git::GitError);
}

TEST_F(DiffRunTest, ACommitsRecordComesFromItsDiffsOwnRun) {
  repo.write("a.txt", "a\n");
  repo.commit_all("root");
  repo.git("checkout -q -b side");
  repo.write("side.txt", "side\n");
  repo.commit_all("side");
  repo.git("checkout -q main");
  repo.write("a.txt", "b\n");
  repo.commit_all("main");
  // A message whose body reads like a diff must stay the message.
  shell("git merge -q --no-ff side -m 'merge side' -m 'diff --git a/fake b/fake' -m '+not a row'");
  repo.git("tag -a -m 'a tag' v1");
  const std::string merge = repo.git("rev-parse HEAD");

  qm::testing::GitRecorder recorder;
  CommitDiff diff;
  {
    qm::testing::ScopedPath path(recorder.bin_dir());
    diff = commit_diff(repo.path(), merge, kCommit);
  }
  EXPECT_EQ(recorder.started(), 1u) << "the record and the parent's abbreviation cost no git run";
  CommitInfo expected = commit_record(repo.path(), merge);
  expected.adds = 1;
  EXPECT_EQ(diff.commit, expected);
  EXPECT_EQ(diff.commit.body, "diff --git a/fake b/fake\n\n+not a row");
  ASSERT_EQ(diff.commit.parents.size(), 2u);
  EXPECT_EQ(diff.parent_short, repo.git("rev-parse --short HEAD^1"));
  ASSERT_EQ(diff.diff.files.size(), 1u);
  EXPECT_EQ(diff.diff.files[0].path, "side.txt");

  // An annotated tag names its commit; the tag's own text is no part of it.
  const CommitDiff tagged = commit_diff(repo.path(), "v1", kCommit);
  EXPECT_EQ(tagged.commit, diff.commit);
  EXPECT_EQ(tagged.diff.files.size(), 1u);

  // A revision git cannot read fails as the record reader fails.
  const std::string tree = repo.git("rev-parse HEAD^{tree}");
  for (const std::string& rev : {std::string(40, 'e'), tree, std::string("nope")}) {
    std::string record_error, diff_error;
    try {
      commit_record(repo.path(), rev);
    } catch (const GitError& e) {
      record_error = e.what();
    }
    try {
      commit_diff(repo.path(), rev, kCommit);
    } catch (const GitError& e) {
      diff_error = e.what();
    }
    EXPECT_FALSE(diff_error.empty()) << rev;
    EXPECT_EQ(diff_error, record_error) << rev;
  }
}

// A range's head is abbreviated from its own listing, as "rev-parse --short"
// abbreviates it under the repository's settings; only the base, which the
// listing does not hold, is asked of git. An empty range asks for both.
TEST_F(DiffRunTest, ARangesHeadIsAbbreviatedFromItsListing) {
  repo.write("a.txt", "a\n");
  const std::string base = repo.commit_all("base");
  repo.write("a.txt", "b\n");
  repo.commit_all("one");
  repo.write("a.txt", "c\n");
  const std::string head = repo.commit_all("two");
  repo.git("config core.abbrev 12");

  qm::testing::GitRecorder recorder;
  const auto abbreviations_asked = [&] {
    std::size_t asked = 0;
    for (const qm::testing::GitCall& call : recorder.calls()) {
      for (const std::string& arg : call.args) asked += arg == "--short" ? 1u : 0u;
    }
    return asked;
  };
  RangeDiff range;
  {
    qm::testing::ScopedPath path(recorder.bin_dir());
    range = file_diff(repo.path(), base, head, kCommit);
  }
  EXPECT_EQ(range.head_short, repo.git("rev-parse --short " + head));
  EXPECT_EQ(range.base_short, repo.git("rev-parse --short " + base));
  EXPECT_EQ(range.head_short.size(), 12u);
  EXPECT_EQ(abbreviations_asked(), 1u);

  const RangeDiff empty = file_diff(repo.path(), head, head, kCommit);
  EXPECT_TRUE(empty.commits.empty());
  EXPECT_EQ(empty.head_short, repo.git("rev-parse --short " + head));
  EXPECT_EQ(empty.base_short, empty.head_short);
}

// The record read from the diff's own run is framed by NULs alone: control
// bytes, a bare CR, invalid UTF-8 and the old separators in a message or name
// move no field and cost no second git run.
TEST_F(DiffRunTest, ACommitsRecordHoldingAnyByteComesWholeFromItsDiffsRun) {
  repo.write("a.txt", "a\n");
  repo.commit_all("root");
  const qm::testing::HostileCommits hostile = qm::testing::add_hostile_commits(repo, "hostile");
  for (const std::string& id : {hostile.controls, hostile.forged}) {
    SCOPED_TRACE(id);
    qm::testing::GitRecorder recorder;
    CommitDiff diff;
    {
      qm::testing::ScopedPath path(recorder.bin_dir());
      diff = commit_diff(repo.path(), id, kCommit);
    }
    EXPECT_EQ(recorder.started(), 1u);
    const qm::testing::GitCommitFields want = qm::testing::git_commit_fields(repo, id);
    EXPECT_EQ(diff.commit.sha, want.sha);
    EXPECT_EQ(diff.commit.short_id, want.short_id);
    EXPECT_EQ(diff.commit.author, want.author);
    EXPECT_EQ(diff.commit.date, want.date);
    EXPECT_EQ(diff.commit.subject, want.subject);
    EXPECT_EQ(diff.commit.body, want.body);
    EXPECT_EQ(diff.commit.parents, want.parents);
    ASSERT_EQ(want.parents.size(), 1u);
    EXPECT_EQ(diff.parent, want.parents[0]);
    EXPECT_EQ(diff.parent_short, repo.git("rev-parse --short " + want.parents[0]));
    EXPECT_EQ(diff.commit.adds, 1);
    ASSERT_EQ(diff.diff.files.size(), 1u);
    EXPECT_EQ(diff.diff.files[0].path, "hostile.txt");
  }
}

TEST_F(DiffRunTest, WorkingTreeWithUntrackedFiles) {
  repo.write("HEAD", "a file named like the base\n");
  repo.write("kept.txt", "same\n");
  repo.commit_all("first");
  repo.write("HEAD", "changed\n");
  repo.write("untracked/empty.txt", "");
  repo.write("untracked/lines.txt", "x\r\ny\n");
  repo.write("untracked/image.bin", std::string("PNG\0\x01", 5));
  shell("head -c 9437184 /dev/zero | tr '\\0' 'a' > big.txt");
  repo.write(".gitignore", "ignored.txt\nbig-ignored\n");
  repo.write("ignored.txt", "not shown\n");

  const diff::DiffSet set = run_diff(location(), kWorktree);
  EXPECT_FALSE(set.truncated);
  std::vector<std::string> summary;
  for (const diff::DiffFile& f : set.files) {
    summary.push_back(fmt::format("{} {} +{} {} {}", f.path, file_status_text(f.status), f.adds,
                                  f.binary, fmt::join(texts(f), "|")));
  }
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "HEAD modified +1 false @@ -1 +1 @@|a file named like the base|changed",
                         ".gitignore added +2 false ignored.txt|big-ignored",
                         "big.txt added +0 true File too large to display (9437184 bytes)",
                         "untracked/empty.txt added +0 false ",
                         "untracked/image.bin added +0 true Binary file",
                         "untracked/lines.txt added +2 false x|y"}));
  EXPECT_EQ(set.added_folders, std::vector<std::string>{"untracked"});
}

TEST_F(DiffRunTest, UntrackedFilesAreCutAtTheLimits) {
  repo.write("README", "hello\n");
  repo.commit_all("first");
  shell("mkdir many && for i in $(seq 1 450); do echo $i > many/u$i.txt; done");
  diff::DiffSet set = run_diff(location(), kWorktree);
  EXPECT_EQ(set.files.size(), 400u);
  EXPECT_EQ(set.truncated, diff::Truncation::Files);

  // A tracked diff that was cut lists no untracked files at all.
  repo.write("README", "hello\nmore\n");
  set = run_diff(location(), DiffLimits{400, 2, 6000, std::chrono::seconds(60), 4194304});
  EXPECT_EQ(set.truncated, diff::Truncation::Rows);
  ASSERT_EQ(set.files.size(), 1u);
  EXPECT_EQ(set.files[0].path, "README");
}

TEST_F(DiffRunTest, LongUntrackedFileGivesTheRowLimitAndATruncationRow) {
  repo.write("README", "hello\n");
  repo.commit_all("first");
  shell("seq 1 7000 > long.txt && seq 1 6000 > exact.txt");
  const diff::DiffSet set = run_diff(location(), kWorktree);
  ASSERT_EQ(set.files.size(), 2u);
  const diff::DiffFile& exact = set.files[0];
  const diff::DiffFile& cut = set.files[1];
  EXPECT_EQ(exact.path, "exact.txt");
  EXPECT_EQ(exact.rows.size(), 6000u);
  EXPECT_EQ(exact.adds, 6000u);
  EXPECT_EQ(cut.path, "long.txt");
  ASSERT_EQ(cut.rows.size(), 6001u);
  EXPECT_EQ(cut.adds, 7000u);  // every line, as git counts a cut tracked file
  for (std::uint32_t i = 0; i < 6000; ++i) {
    ASSERT_EQ(cut.rows[i].k, diff::LineKind::Add);
    ASSERT_EQ(cut.rows[i].n, i + 1);
    ASSERT_EQ(diff::row_text_string(cut.rows[i].t), std::to_string(i + 1));
  }
  EXPECT_EQ(cut.rows[6000].k, diff::LineKind::Meta);
  EXPECT_EQ(diff::row_text_string(cut.rows[6000].t), "\xE2\x80\xA6 file truncated");
  EXPECT_FALSE(set.truncated);
}

// One line of 5 MiB, more than a file may show: the file ends with a notice
// where that line was, and the files after it are whole.
TEST_F(DiffRunTest, ALineLongerThanTheFileByteLimitCutsThatFileOnly) {
  repo.write("a.txt", "start\n");
  repo.write("b.txt", "one\n");
  repo.commit_all("first");
  repo.write("a.txt", "start\n" + std::string(5 << 20, 'x') + "\nend\n");
  repo.write("b.txt", "two\n");
  repo.commit_all("second");

  const CommitDiff commit = commit_diff(repo.path(), "HEAD", kCommit);
  const diff::DiffSet& set = commit.diff;
  EXPECT_EQ(set.truncated, diff::Truncation::Rows);
  ASSERT_EQ(set.files.size(), 2u);
  EXPECT_EQ(set.files[0].path, "a.txt");
  EXPECT_EQ(texts(set.files[0]),
            (std::vector<std::string>{"@@ -1 +1,3 @@", "start",
                                      diff::byte_cut_notice(kCommit.max_file_bytes)}));
  // The counts are git's: the lines past the cut are counted, not held.
  EXPECT_EQ(set.files[0].adds, 2u);
  EXPECT_EQ(commit.commit.adds, 3);
  EXPECT_EQ(commit.commit.dels, 1);
  EXPECT_EQ(set.files[1].path, "b.txt");
  EXPECT_EQ(texts(set.files[1]), (std::vector<std::string>{"@@ -1 +1 @@", "one", "two"}));
}

TEST_F(DiffRunTest, CheckoutWithoutCommitsDiffsAgainstTheEmptyTree) {
  repo.write("dir/a.txt", "a\n");
  repo.git("add dir/a.txt");
  const diff::DiffSet set = run_diff(location(), kWorktree);
  ASSERT_EQ(set.files.size(), 1u);
  EXPECT_EQ(set.files[0].path, "dir/a.txt");
  EXPECT_EQ(set.files[0].status, diff::FileStatus::Added);
  EXPECT_EQ(set.added_folders, std::vector<std::string>{"dir"});
}

TEST_F(DiffRunTest, WorkingTreeDiffReportsGitsFailure) {
  TempDir plain;
  try {
    run_diff({plain.path(), std::nullopt}, kWorktree);
    FAIL() << "git failing in a folder that is no repository must be an error";
  } catch (const git::GitError& e) {
    EXPECT_EQ(e.kind(), git::GitError::Kind::Failed);
    EXPECT_NE(std::string(e.what()).find("ot a git repository"), std::string::npos) << e.what();
  }
}

// A stand-in for git that prints one file's diff and then hangs, with its own
// child in the same process group; both write their pids.
class SlowGitTest : public DiffRunTest {
 protected:
  void SetUp() override {
    testing::write_program(
        bin.path(), "git",
        fmt::format("echo $$ > {0}/git.pid\n"
                    "printf 'diff --git a/x b/x\\n--- a/x\\n+++ b/x\\n@@ -1 +1 @@\\n-a\\n+b\\n'\n"
                    "sleep 3600 &\necho $! > {0}/sleep.pid\nwait\n",
                    shell_quote(bin.path().string())));
  }
  pid_t pid_of(const char* name) const {
    return static_cast<pid_t>(std::stol(qm::testing::read_file(bin / name)));
  }
  TempDir bin;
  testing::ScopedPath path{bin.path()};
};

TEST_F(SlowGitTest, AbandonedRequestStopsTheDiffAndItsProcessGroup) {
  CancelFlag flag;
  std::chrono::steady_clock::time_point cancelled_at;
  // Abandoned once git has printed its file and hangs: its child's id is
  // written whole (the shell creates the file before it writes to it).
  std::thread canceller([&] {
    qm::testing::eventually(
        [&] { return qm::testing::read_file(bin / "sleep.pid").ends_with('\n'); });
    cancelled_at = std::chrono::steady_clock::now();
    flag.set();
  });
  try {
    runtime::with_cancel_flag(flag,
                              [&] { return run_diff_command(location(), {"diff"}, kCommit); });
    ADD_FAILURE() << "an abandoned diff gives no result";
  } catch (const git::GitError& e) {
    EXPECT_EQ(e.kind(), git::GitError::Kind::Cancelled);
    EXPECT_STREQ(e.what(), "the diff was abandoned");
  }
  const auto stopped_after = std::chrono::steady_clock::now() - cancelled_at;
  canceller.join();
  EXPECT_LT(stopped_after, 1min) << "the diff ran until git's own end";
  EXPECT_TRUE(qm::testing::process_ended(pid_of("git.pid")));
  // The kill is sent; the orphan's exit is asynchronous.
  const pid_t orphan = pid_of("sleep.pid");
  EXPECT_TRUE(qm::testing::eventually([&] { return qm::testing::process_ended(orphan); }));
}

TEST_F(SlowGitTest, TimeLimitKeepsWhatWasParsed) {
  const diff::DiffSet set = run_diff_command(
      location(), {"diff"}, DiffLimits{10, 100, 100, std::chrono::seconds(1), 4194304});
  EXPECT_EQ(set.truncated, diff::Truncation::Timeout);
  ASSERT_EQ(set.files.size(), 1u);
  EXPECT_EQ(set.files[0].path, "x");
  EXPECT_EQ(set.files[0].adds, 1u);
}

TEST(WholeFileDiff, LinesEndingsAndLimits) {
  TempDir dir;
  struct Case {
    std::string content;
    std::uint64_t max_rows;
    std::vector<std::string> rows;
  };
  const std::string cut = "\xE2\x80\xA6 file truncated";
  const std::vector<Case> table = {
      {"", 5, {}},
      {"\n", 5, {""}},
      {"a\nb\n", 5, {"a", "b"}},
      {"a\r\nb", 5, {"a", "b"}},
      {"a\n\n", 5, {"a", ""}},
      {"a\r", 5, {"a"}},
      {"a\r\r\n", 5, {"a"}},
      {"a\r\r", 5, {"a"}},
      {"a\nb\n", 2, {"a", "b"}},
      {"a\nb\nc", 2, {"a", "b", cut}},
      {"a\nb\n\n", 2, {"a", "b", cut}},
      {"a\nb\r", 2, {"a", "b"}},
      {"bad \xFF byte\n", 5, {"bad \xEF\xBF\xBD byte"}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    qm::testing::write_file(dir / "f.txt", c.content);
    const auto file = whole_file_diff(dir.path(), "f.txt", c.max_rows);
    ASSERT_TRUE(file);
    EXPECT_EQ(texts(*file), c.rows);
    // Every line of the file, kept as a row or past the cut.
    const auto lines =
        static_cast<std::uint32_t>(std::count(c.content.begin(), c.content.end(), '\n') +
                                   (!c.content.empty() && c.content.back() != '\n'));
    EXPECT_EQ(file->adds, lines);
  }
}

TEST(WholeFileDiff, LargeTextsSplitLikeAWholeFileAcrossReadChunks) {
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) {
    text += std::string(static_cast<std::size_t>(i * 7919 % 300), 'a' + static_cast<char>(i % 26));
    text += (i % 3 == 0) ? "\r\n" : (i % 5 == 0) ? "\r\r\n" : "\n";
  }
  qm::testing::write_file(dir / "big.txt", text);
  const auto file = whole_file_diff(dir.path(), "big.txt", 1000000);
  ASSERT_TRUE(file);
  std::vector<std::string> expected;
  for (const diff::Row& r : diff::split_lines(text)) expected.push_back(row_text_string(r.t));
  EXPECT_EQ(texts(*file), expected);
}

TEST(WholeFileDiff, PathsThatAreNotRegularFilesInsideTheRoot) {
  TempDir dir;
  qm::testing::write_file(dir / "outside.txt", "secret\n");
  std::filesystem::create_directories(dir / "root/sub");
  std::filesystem::create_symlink(dir / "outside.txt", dir / "root/link");
  ASSERT_EQ(::mkfifo((dir / "root/fifo").c_str(), 0600), 0);
  const auto root = dir / "root";
  EXPECT_FALSE(whole_file_diff(root, "link", 10));
  EXPECT_FALSE(whole_file_diff(root, "fifo", 10));  // must not block
  EXPECT_FALSE(whole_file_diff(root, "sub", 10));
  EXPECT_FALSE(whole_file_diff(root, "missing.txt", 10));
  EXPECT_FALSE(whole_file_diff(root, "../outside.txt", 10));
}

}  // namespace
}  // namespace qm::git
