// Commit statistics: counts against git for many commits (more than one git
// run), the process-wide cache, and the summary-line parser.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "git/commit_stats.h"
#include "git/history.h"
#include "git/limiter.h"
#include "support/exec_fake_programs.h"
#include "support/git_recorder.h"
#include "support/wait.h"
#include "support/git_fixture.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::TempDir;

std::string data_block(const std::string& text) {
  return fmt::format("data {}\n{}\n", text.size(), text);
}

// Commit i (from 1) adds a file of (i % 7) + 1 lines; made in one git run.
// `tag` goes into every message, so histories made with other tags share no
// commit (the statistics cache is process-wide).
void import_commits(const GitRepo& repo, int count, const std::string& tag = "") {
  std::string stream;
  for (int i = 1; i <= count; ++i) {
    stream += fmt::format("commit refs/heads/main\nmark :{}\n", i);
    stream += fmt::format("committer Ada <ada@example.com> {} +0000\n", 1700000000 + i);
    stream += data_block(fmt::format("commit {}{}", i, tag));
    if (i > 1) stream += fmt::format("from :{}\n", i - 1);
    std::string content;
    for (int line = 0; line < i % 7 + 1; ++line) content += fmt::format("line {}\n", line);
    stream += fmt::format("M 644 inline f{}\n", i) + data_block(content);
  }
  qm::testing::write_file(repo.path().parent_path() / "stream", stream);
  repo.git("fast-import --quiet < ../stream");
}

class CommitStatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }
  TempDir tmp;
  GitRepo repo{tmp / "repo"};
};

TEST_F(CommitStatTest, CountsEveryCommitAcrossSeveralRunsAndKeepsThem) {
  import_commits(repo, 450);
  std::vector<CommitInfo> commits = log_commits(repo.path(), "main", 450);
  ASSERT_EQ(commits.size(), 450u);
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const auto number = static_cast<std::int64_t>(i + 1);
    ASSERT_EQ(commits[i].subject, fmt::format("commit {}", number));
    EXPECT_EQ(commits[i].adds, number % 7 + 1) << commits[i].subject;
    EXPECT_EQ(commits[i].dels, 0) << commits[i].subject;
  }

  // Without the repository git can count nothing, so these come from the cache.
  std::filesystem::rename(repo.path() / ".git", tmp / "moved.git");
  for (CommitInfo& c : commits) c.adds = c.dels = 0;
  std::vector<CommitInfo> again = commit_stat(repo.path(), commits);
  EXPECT_EQ(again[0].adds, 2);
  EXPECT_EQ(again[449].adds, 450 % 7 + 1);
}

// A long list is counted by several git runs at once: the calling thread's
// and helpers' under the bulk limiter, never more than it allows.
TEST_F(CommitStatTest, ChunksOfALongListRunAtOnceWithinTheBulkLimiter) {
  import_commits(repo, 450, " at once");
  std::vector<CommitInfo> commits;
  std::istringstream ids(repo.git("log --reverse --format=%H main"));
  for (std::string id; std::getline(ids, id);) commits.push_back(CommitInfo{.sha = id});
  ASSERT_EQ(commits.size(), 450u);

  qm::testing::GitRecorder recorder;
  qm::testing::ScopedPath path(recorder.bin_dir());
  recorder.hold_calls_with("--shortstat");
  std::vector<CommitInfo> counted;
  std::thread job([&] { counted = commit_stat(repo.path(), commits); });
  // One run of the calling thread and one per bulk permit that one repository
  // may hold (two of the three) wait together.
  const std::size_t at_once = std::min<std::size_t>(3, std::thread::hardware_concurrency());
  const bool together = qm::testing::eventually([&] { return recorder.held() == at_once; });
  EXPECT_TRUE(together) << recorder.held() << " runs held";
  EXPECT_EQ(BULK_GIT_LIMITER().available(), 3u - (at_once - 1));
  recorder.release();
  job.join();

  ASSERT_EQ(counted.size(), 450u);
  for (std::size_t i = 0; i < counted.size(); ++i) {
    EXPECT_EQ(counted[i].adds, static_cast<std::int64_t>((i + 1) % 7 + 1)) << i;
  }
  const std::vector<qm::testing::GitCall> calls = recorder.calls();
  EXPECT_GT(calls.size(), at_once);
  EXPECT_EQ(qm::testing::GitRecorder::max_overlap(calls), at_once);
  EXPECT_EQ(BULK_GIT_LIMITER().available(), 3u);
}

TEST_F(CommitStatTest, EmptyCommitsCountZeroAndFailedRunsLeaveCountsAlone) {
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.commit_all("changes nothing");
  std::vector<CommitInfo> commits = log_commits(repo.path(), "main", 2);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].adds, 1);
  EXPECT_EQ(commits[1].adds, 0);
  EXPECT_EQ(commits[1].dels, 0);

  TempDir plain;
  CommitInfo unknown;
  unknown.sha = "0123456789abcdef0123456789abcdef01234567";
  unknown.adds = 5;
  std::vector<CommitInfo> result = commit_stat(plain.path(), {unknown});
  EXPECT_EQ(result[0].adds, 5);  // untouched: nothing was counted or cached
}

// git's own counts of each commit against its first parent, from one
// "show --first-parent --shortstat" of all of them.
std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts_by_show(
    const GitRepo& repo, const std::vector<CommitInfo>& commits) {
  std::string ids;
  for (const CommitInfo& c : commits) ids += " " + c.sha;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
  std::istringstream out(
      repo.git("-c log.showRoot=true show --first-parent --shortstat --format=@%H" + ids));
  std::string current;
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("@")) {
      current = line.substr(1);
      counts[current] = {0, 0};
    } else if (!line.empty()) {
      counts[current] = {parse_shortstat(line, "insertion"), parse_shortstat(line, "deletion")};
    }
  }
  return counts;
}

// A long range is counted by one "log --shortstat" per part of its
// first-parent chain, the parts at once, and the numbers are git's for every
// commit: merged-in ones, a merge with changes of its own (against its first
// parent), renames, a binary file and an empty commit. A range grown by two
// commits since then names only those two.
TEST_F(CommitStatTest, ARangeIsCountedInPartsOfItsChainWithGitsNumbers) {
  import_commits(repo, 200, " range");
  repo.git("checkout -q -f main");
  const std::string start = repo.git("rev-list --max-parents=0 main");
  repo.git("checkout -q -b side");
  repo.git("mv f3 g3");
  repo.write("g3", "line 0\nline 1\nline 2\nline 3 changed\n");
  repo.commit_all("side renames");
  repo.write("s.txt", "a\nb\nc\n");
  repo.commit_all("side adds");
  repo.git("checkout -q main");
  repo.write("f10", "rewritten\n");
  repo.commit_all("main rewrites f10");
  repo.git("merge -q --no-ff --no-commit side");
  repo.write("merge-only.txt", "made in the merge\n");
  repo.git("add -A");
  repo.git("commit -q -m merge");
  std::filesystem::create_directories(repo.path() / "moved");
  repo.git("mv f20 moved/f20");
  repo.commit_all("main moves f20");
  qm::testing::write_file(repo.path() / "blob.bin", std::string("\0\1\2binary", 9));
  repo.commit_all("binary");
  repo.commit_all("empty");

  const std::vector<CommitInfo> listed = range_commits(repo.path(), start, "main");
  ASSERT_EQ(listed.size(), 206u);
  std::vector<CommitInfo> counted;
  {
    qm::testing::GitRecorder recorder;
    qm::testing::ScopedPath path(recorder.bin_dir());
    counted = range_commit_stat(repo.path(), start, listed);
    const std::vector<qm::testing::GitCall> calls = recorder.calls();
    // One part per worker: this thread and one per bulk permit that one
    // repository may hold (two of the three).
    const std::size_t parts = std::min<std::size_t>(3, std::thread::hardware_concurrency());
    EXPECT_EQ(calls.size(), parts);
    for (const qm::testing::GitCall& call : calls) {
      EXPECT_NE(std::find(call.args.begin(), call.args.end(), "--diff-merges=first-parent"),
                call.args.end());
    }
  }
  const auto expected = counts_by_show(repo, listed);
  ASSERT_EQ(counted.size(), listed.size());
  bool some_merged_in = false;
  for (const CommitInfo& c : counted) {
    ASSERT_TRUE(expected.contains(c.sha)) << c.subject;
    EXPECT_EQ(std::make_pair(c.adds, c.dels), expected.at(c.sha)) << c.subject;
    some_merged_in = some_merged_in || c.via_merge;
  }
  EXPECT_TRUE(some_merged_in);

  repo.write("late.txt", "late\n");
  repo.commit_all("late one");
  repo.write("late.txt", "late\nlater\n");
  repo.commit_all("late two");
  const std::vector<CommitInfo> grown = range_commits(repo.path(), start, "main");
  qm::testing::GitRecorder recorder;
  qm::testing::ScopedPath path(recorder.bin_dir());
  const std::vector<CommitInfo> again = range_commit_stat(repo.path(), start, grown);
  const std::vector<qm::testing::GitCall> calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::count_if(calls[0].args.begin(), calls[0].args.end(),
                          [&](const std::string& arg) { return arg == grown.back().sha ||
                                                               arg == grown[grown.size() - 2].sha; }),
            2);
  EXPECT_EQ(again.back().adds, 1);
  EXPECT_EQ(again[again.size() - 2].adds, 1);
  EXPECT_EQ(again.front(), counted.front());
}

// A branch that took its base's later history in twice through second
// parents: the early commits of its first-parent chain do not descend from
// the range's start, so a part cut at one of them must still leave out what
// the start holds. Every part together lists each commit of the range once,
// with git's numbers.
TEST_F(CommitStatTest, PartsOfARangeListOnlyItsCommitsWhereTheBaseWasMergedIn) {
  // main: 300 commits; topic forks at main's 100th and merges main's 200th
  // and then main's tip as second parents, 80 commits of its own around each.
  std::string stream;
  const auto commit = [&](const std::string& branch, int mark, int from, int merged,
                          const std::string& file) {
    stream += fmt::format("commit refs/heads/{}\nmark :{}\n", branch, mark);
    stream += fmt::format("committer Ada <ada@example.com> {} +0000\n", 1700000000 + mark);
    stream += data_block(fmt::format("{} {} merged in", branch, mark));
    if (from > 0) stream += fmt::format("from :{}\n", from);
    if (merged > 0) stream += fmt::format("merge :{}\n", merged);
    if (!file.empty()) {
      std::string content;
      for (int line = 0; line < mark % 5 + 1; ++line) content += fmt::format("line {}\n", line);
      stream += fmt::format("M 644 inline {}\n", file) + data_block(content);
    }
  };
  for (int i = 1; i <= 300; ++i) commit("main", i, i - 1, 0, fmt::format("f{}", i));
  int previous = 100;
  for (int i = 1; i <= 242; ++i) {
    const int mark = 1000 + i;
    if (i == 81 || i == 162) {
      commit("topic", mark, previous, i == 81 ? 200 : 300, "");
    } else {
      commit("topic", mark, previous, 0, fmt::format("t{}", i % 90));
    }
    previous = mark;
  }
  qm::testing::write_file(repo.path().parent_path() / "stream", stream);
  repo.git("fast-import --quiet < ../stream");

  const std::string start = repo.git("rev-parse main");
  const std::vector<CommitInfo> listed = range_commits(repo.path(), start, "topic");
  ASSERT_EQ(listed.size(), 242u);
  std::vector<CommitInfo> counted;
  std::vector<qm::testing::GitCall> calls;
  {
    qm::testing::GitRecorder recorder;
    qm::testing::ScopedPath path(recorder.bin_dir());
    counted = range_commit_stat(repo.path(), start, listed);
    calls = recorder.calls();
  }
  ASSERT_GE(calls.size(), std::min<unsigned>(2, std::thread::hardware_concurrency()));
  std::size_t listed_by_parts = 0;
  for (const qm::testing::GitCall& call : calls) {
    auto revs = std::find(call.args.begin(), call.args.end(), "--end-of-options");
    auto end = std::find(revs, call.args.end(), "--");
    ASSERT_NE(revs, call.args.end());
    std::string text;
    for (auto it = revs + 1; it != end; ++it) text += " " + *it;
    listed_by_parts += std::stoul(repo.git("rev-list --count" + text));
  }
  EXPECT_EQ(listed_by_parts, listed.size());

  const auto expected = counts_by_show(repo, listed);
  ASSERT_EQ(counted.size(), listed.size());
  for (const CommitInfo& c : counted) {
    ASSERT_TRUE(expected.contains(c.sha)) << c.subject;
    EXPECT_EQ(std::make_pair(c.adds, c.dels), expected.at(c.sha)) << c.subject;
  }
}

// A range from a commit of unrelated history holds the root commit, which
// counts its lines against the empty tree even where log.showRoot is off; so
// does a root commit counted by name.
TEST_F(CommitStatTest, ARootCommitCountsItsLinesWhateverLogShowRootSays) {
  import_commits(repo, 60, " root");
  repo.git("config log.showRoot false");
  repo.git("checkout -q --orphan other");
  const std::string other = repo.commit_all("unrelated");
  const std::vector<CommitInfo> listed = range_commits(repo.path(), other, "main");
  ASSERT_EQ(listed.size(), 60u);
  const std::vector<CommitInfo> counted = range_commit_stat(repo.path(), other, listed);
  ASSERT_TRUE(counted.front().parents.empty());
  EXPECT_EQ(counted.front().adds, 2);
  const auto expected = counts_by_show(repo, listed);
  for (const CommitInfo& c : counted) {
    EXPECT_EQ(std::make_pair(c.adds, c.dels), expected.at(c.sha)) << c.subject;
  }

  GitRepo lone{tmp / "lone"};
  lone.git("config log.showRoot false");
  lone.write("a.txt", "one\ntwo\nthree\n");
  const std::string root = lone.commit_all("lone root");
  EXPECT_EQ(commit_stat(lone.path(), {CommitInfo{.sha = root}}).front().adds, 3);
}

TEST(ParseShortstat, TakesTheCountBeforeTheWord) {
  struct Case {
    const char* line;
    const char* word;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"3 files changed, 10 insertions(+), 2 deletions(-)", "deletion", 2},
      {"3 files changed, 10 insertions(+), 2 deletions(-)", "insertion", 10},
      {"1 file changed, 1 insertion(+)", "deletion", 0},
      {"1 file changed, 1 insertion(+)", "insertion", 1},
      {"1 file changed, 4 deletions(-)", "deletion", 4},
      {"1 file changed, many insertions(+)", "insertion", 0},
      {"", "insertion", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_shortstat(c.line, c.word), c.expected) << c.line << " / " << c.word;
  }
}

}  // namespace
}  // namespace qm::git
