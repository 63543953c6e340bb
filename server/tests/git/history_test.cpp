// History readers against git's own output for the same fixture repositories:
// commit records, listings, ranges with their merge marks, merge bases with
// the tie rule, ancestry, ids, and the statistics cache.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "git/command.h"
#include "git/commit_stats.h"
#include "git/history.h"
#include "support/git_fixture.h"
#include "support/hostile_commits.h"
#include "support/temp_dir.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::TempDir;

// Splits at line feeds only. An empty line in the middle stays as an empty entry, so callers may
// count on positions, while a final line feed adds no entry and empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs git with both dates fixed to `date` (seconds since the epoch).
std::string git_at(const GitRepo& repo, long date, const std::string& args) {
  // The "@" makes git read the number as seconds since the epoch; a short one such as 500 would
  // not be taken for a timestamp without it. `args` goes into the shell line as it is, so a caller
  // must quote what needs quoting, as commit_at does with the message.
  std::string out = qm::testing::run_shell_ok(fmt::format(
      "cd {} && {} GIT_AUTHOR_DATE='@{} +0000' GIT_COMMITTER_DATE='@{} +0000' git {} 2>/dev/null",
      qm::testing::shell_quote(repo.path().string()),
      qm::testing::git_fixture_env(repo.path().parent_path()), date, date, args));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Commits on whatever branch is checked out, so the caller switches branches first. --allow-empty
// lets a test build history without touching files; such commits still get different ids through
// their message, parents or dates.
std::string commit_at(const GitRepo& repo, long date, const std::string& message) {
  git_at(repo, date, "add -A");
  git_at(repo, date, "commit -q --allow-empty -m " + qm::testing::shell_quote(message));
  return repo.git("rev-parse HEAD");
}

// What git itself prints for one commit, field by field.
CommitInfo expected_commit(const GitRepo& repo, const std::string& rev) {
  // One field per line, read back by position. The body is left out here and fetched by a second
  // call, because its own line breaks would shift the fields after it. The line counts are not
  // filled in: a test that compares whole records sets them by hand.
  std::vector<std::string> f = lines_of(
      repo.git("show -s --date=iso-strict-local --format='%H%n%h%n%an%n%ad%n%s%n%P' " + rev));
  CommitInfo c;
  c.sha = f.at(0);
  c.short_id = f.at(1);
  c.author = f.at(2);
  c.date = f.at(3);
  c.subject = f.at(4);
  // A root commit has no parents, so its sixth line is empty or absent; both leave the list empty.
  if (f.size() > 5) {
    std::istringstream parents(f[5]);
    for (std::string p; parents >> p;) c.parents.push_back(p);
  }
  c.body = repo.git("show -s --format=%b " + rev);
  // The readers give the body without trailing white space, so git's text is trimmed the same way
  // before comparing. The cast matters: std::isspace is undefined for negative values, which bytes
  // of UTF-8 text can be where char is signed.
  while (!c.body.empty() && std::isspace(static_cast<unsigned char>(c.body.back()))) {
    c.body.pop_back();
  }
  return c;
}

// Each test gets a repository of its own. `tmp` must stay declared before `repo`, whose path is
// built from it; the reverse order of destruction also keeps the directory until the repository
// object is gone.
class HistoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }
  TempDir tmp;
  GitRepo repo{tmp / "repo"};
};

TEST_F(HistoryTest, CommitRecordsMatchGitWithStatisticsAgainstTheFirstParent) {
  repo.write("a.txt", "1\n2\n3\n");
  std::string root = repo.commit_all("root");
  repo.git("checkout -q -b side");
  repo.write("b.txt", "x\ny\nz\n");
  repo.commit_all("side adds b");
  repo.git("checkout -q main");
  repo.write("a.txt", "1\nTWO\n3\n4\n");
  repo.commit_all("Edit a\n\nWhy it changed.\n\n\n");
  repo.git("merge -q --no-ff -m 'Merge side' side");
  std::string merge = repo.git("rev-parse HEAD");
  repo.git("tag -a -m note v1 " + merge);

  // HEAD is the merge by now, and ~1 follows its first parent, so this is "Edit a" and not the
  // commit on side.
  CommitInfo info = commit_info(repo.path(), "HEAD~1");
  CommitInfo expected = expected_commit(repo, "HEAD~1");
  // From 1,2,3 to 1,TWO,3,4: the changed line counts as one added and one deleted, and the new 4
  // as another added.
  expected.adds = 2;
  expected.dels = 1;
  EXPECT_EQ(info, expected);
  EXPECT_EQ(info.body, "Why it changed.");

  CommitInfo root_info = commit_info(repo.path(), root);
  EXPECT_TRUE(root_info.parents.empty());
  EXPECT_EQ(root_info.body, "");
  // With no parent to compare to, all three lines of the root's file count as added.
  EXPECT_EQ(root_info.adds, 3);

  // An annotated tag names its commit; the merge counts against main.
  CommitInfo merge_info = commit_info(repo.path(), "v1");
  EXPECT_EQ(merge_info.sha, merge);
  EXPECT_EQ(merge_info.parents.size(), 2u);
  // These are the three lines of b.txt that side brought in. Counted against the second parent it
  // would be the edit of a.txt instead, 2 added and 1 deleted.
  EXPECT_EQ(merge_info.adds, 3);
  EXPECT_EQ(merge_info.dels, 0);
}

TEST_F(HistoryTest, CommitInfoErrorsCarryGitsTextOrTheRefusal) {
  repo.commit_all("root");
  try {
    commit_info(repo.path(), "no-such-branch");
    ADD_FAILURE() << "no error";
  } catch (const git::GitError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-branch"), std::string::npos) << e.what();
  }
  try {
    // A name with a leading dash would reach git as an option. It ends in the kind Refused, which
    // lets a caller tell it from a revision that git looked up and did not find.
    commit_info(repo.path(), "--all");
    ADD_FAILURE() << "no error";
  } catch (const git::GitError& e) {
    EXPECT_EQ(e.kind(), git::GitError::Kind::Refused);
  }
  // This revision exists but names a tree, so resolving is not enough: it has to lead to a commit.
  EXPECT_THROW(commit_info(repo.path(), "HEAD^{tree}"), git::GitError);
}

// Commit i writes i empty lines, so each commit adds exactly one. The limit is applied before the
// order is reversed: of ten commits, 3 gives 8, 9, 10 and not 1, 2, 3.
TEST_F(HistoryTest, LogGivesTheNewestCommitsOldestFirst) {
  for (int i = 1; i <= 10; ++i) {
    repo.write("n.txt", std::string(static_cast<std::size_t>(i), '\n'));
    repo.commit_all(fmt::format("commit {}", i));
  }
  std::vector<CommitInfo> commits = log_commits(repo.path(), "main", 3);
  std::vector<std::string> ids;
  for (const CommitInfo& c : commits) ids.push_back(c.sha);
  EXPECT_EQ(ids, lines_of(repo.git("log --reverse -n3 --format=%H main")));
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[0].subject, "commit 8");
  EXPECT_EQ(commits[2], [&] {
    CommitInfo c = expected_commit(repo, "main");
    c.adds = 1;
    return c;
  }());
  EXPECT_THROW(log_commits(repo.path(), "nope", 3), git::GitError);
}

TEST_F(HistoryTest, RangeMarksCommitsThatCameThroughAMerge) {
  std::string base = repo.commit_all("m1");
  repo.git("checkout -q -b side");
  std::string s1 = repo.commit_all("s1");
  std::string s2 = repo.commit_all("s2");
  repo.git("checkout -q main");
  std::string m2 = repo.commit_all("m2");
  repo.git("merge -q --no-ff -m merge side");
  std::string merge = repo.git("rev-parse HEAD");
  std::string m3 = repo.commit_all("m3");

  std::vector<CommitInfo> commits = range_commits(repo.path(), base, "main");
  std::vector<std::string> ids;
  std::map<std::string, bool> via_merge;
  for (const CommitInfo& c : commits) {
    ids.push_back(c.sha);
    via_merge[c.sha] = c.via_merge;
    // No commit in this test writes a file, so there are no lines to count, in the merge either.
    EXPECT_EQ(c.adds + c.dels, 0);
  }
  EXPECT_EQ(ids, lines_of(repo.git("log --reverse --format=%H " + base + "..main")));
  // The first-parent chain from main is m3, merge, m2. Only s1 and s2 lie off it; the merge commit
  // itself is on the chain and stays unmarked.
  EXPECT_EQ(via_merge, (std::map<std::string, bool>{
                           {s1, true}, {s2, true}, {m2, false}, {merge, false}, {m3, false}}));
  EXPECT_THROW(range_commits(repo.path(), "-x", "main"), git::GitError);
}

// The merge marks are git's own first-parent walk of each range, also where
// the end's first-parent chain runs through a branch that merged main in and
// main was then fast-forwarded to it.
TEST_F(HistoryTest, MergeMarksFollowGitsFirstParentWalk) {
  const std::string base = repo.commit_all("base");
  repo.git("checkout -q -b topic");
  const std::string t1 = repo.commit_all("t1");
  repo.git("checkout -q main");
  const std::string m2 = repo.commit_all("m2");
  repo.git("checkout -q topic");
  repo.git("merge -q --no-ff -m 'main into topic' main");
  repo.commit_all("t2");
  repo.git("checkout -q main");
  // After the fast-forward main's tip is t2, and its first parents lead through the merge on topic
  // to t1. m2, although committed on main, is now reachable only as a second parent.
  repo.git("merge -q --ff-only topic");
  repo.git("checkout -q -b late " + m2);
  const std::string l1 = repo.commit_all("l1");
  repo.git("checkout -q main");
  repo.git("merge -q --no-ff -m 'late in' late");

  // Marked commits by start: from base, m2 and l1; from m2, only l1; from t1, m2 and l1; from l1,
  // none, since l1 already holds m2. The mark thus depends on the range as well as on the commit.
  for (const std::string& start : {base, m2, t1, l1}) {
    std::vector<std::string> merged_in;
    for (const CommitInfo& c : range_commits(repo.path(), start, "main")) {
      if (c.via_merge) merged_in.push_back(c.sha);
    }
    std::vector<std::string> expected;
    const std::vector<std::string> chain =
        lines_of(repo.git("log --first-parent --format=%H " + start + "..main"));
    // Walking the full log, not the chain, puts the expected ids in the order range_commits
    // returns, so the lists can be compared directly.
    for (const std::string& id : lines_of(repo.git("log --reverse --format=%H " + start + "..main"))) {
      if (std::find(chain.begin(), chain.end(), id) == chain.end()) expected.push_back(id);
    }
    EXPECT_EQ(merged_in, expected) << start;
  }
}

TEST_F(HistoryTest, MergeBaseTakesTheLatestCandidateAndTheLaterOnATie) {
  struct Case {
    long x_time, y_time;
  };
  // The two unequal cases mirror each other, so an answer that favours one branch fails one of
  // them. Each case has its own repository because the branch names are reused.
  for (const Case& c : {Case{1000, 1000}, Case{1000, 2000}, Case{2000, 1000}}) {
    TempDir dir;
    GitRepo r(dir / "repo");
    commit_at(r, 500, "base");
    r.git("checkout -q -b x");
    std::string x1 = commit_at(r, c.x_time, "x1");
    r.git("checkout -q -b y main");
    std::string y1 = commit_at(r, c.y_time, "y1");
    r.git("checkout -q x");
    git_at(r, 3000, "merge -q --no-ff -m mx y");
    r.git("checkout -q y");
    // Merges x1 by id because x has already moved on to its merge. Merging x itself would make
    // that merge the only base; this way x1 and y1 are both best common ancestors, and neither
    // contains the other.
    git_at(r, 3000, "merge -q --no-ff -m my " + x1);

    std::vector<std::string> listed = lines_of(r.git("merge-base --all x y"));
    ASSERT_EQ(listed.size(), 2u);
    // Times 1000 and 2000 give y1, 2000 and 1000 give x1, and equal times give the second of git's
    // own list.
    std::string want = c.x_time == c.y_time ? listed[1] : (c.x_time > c.y_time ? x1 : y1);
    EXPECT_EQ(merge_bases(r.path(), "x", "y"), want) << c.x_time << " " << c.y_time;
    EXPECT_EQ(commit_time(r.path(), x1).seconds, c.x_time);
  }
}

TEST_F(HistoryTest, MergeBaseIsNothingOnlyWithoutCommonHistory) {
  std::string main_id = repo.commit_all("m1");
  // An orphan branch starts without a parent, so its first commit shares no history with main.
  repo.git("checkout -q --orphan other");
  repo.commit_all("o1");
  EXPECT_EQ(merge_bases(repo.path(), "main", "other"), std::nullopt);
  EXPECT_EQ(merge_bases(repo.path(), "main", "main"), main_id);
  // A failure is not "no merge base": the caller would diff against the wrong commit.
  try {
    merge_bases(repo.path(), "main", "nope");
    ADD_FAILURE() << "an unknown revision gave an answer";
  } catch (const git::GitError& e) {
    EXPECT_EQ(e.kind(), git::GitError::Kind::Failed);
    EXPECT_NE(std::string(e.what()).find("nope"), std::string::npos) << e.what();
  }
  EXPECT_THROW(merge_bases(repo.path(), "--all", "main"), git::GitError);
  // commit_time does not throw for an unknown name, unlike merge_bases: it answers 0 seconds and
  // hands the name back as the id.
  EXPECT_EQ(commit_time(repo.path(), "nope").seconds, 0);
  EXPECT_EQ(commit_time(repo.path(), "nope").id, "nope");
}

TEST_F(HistoryTest, AncestryAndItsErrors) {
  std::string a = repo.commit_all("a");
  std::string b = repo.commit_all("b");
  // A commit counts as its own ancestor.
  EXPECT_TRUE(is_ancestor_in(repo.path(), a, a));
  EXPECT_TRUE(is_ancestor_in(repo.path(), a, b));
  EXPECT_FALSE(is_ancestor_in(repo.path(), b, a));
  try {
    is_ancestor_in(repo.path(), "nope", b);
    ADD_FAILURE() << "no error";
  } catch (const git::GitError& e) {
    // git answers yes with exit 0 and no with exit 1. Other codes, such as 128 for an unknown
    // revision, must become an error, or a failure would read as "not an ancestor".
    EXPECT_STREQ(e.what(), "merge-base --is-ancestor failed (exit 128)");
  }
  EXPECT_THROW(is_ancestor_in(repo.path(), "-x", b), git::GitError);
}

TEST_F(HistoryTest, IdsAndTheTreeToDiffAgainst) {
  RepoLocation location{repo.path(), std::nullopt};
  // Before the first commit HEAD resolves to nothing, so a diff needs the empty tree as its old
  // side. Afterwards the answer is the name HEAD, not an id.
  EXPECT_EQ(head_or_empty_tree(location), EMPTY_TREE_ID);
  std::string a = repo.commit_all("a");
  EXPECT_EQ(head_or_empty_tree(location), "HEAD");

  EXPECT_EQ(resolve_commit(repo.path(), "main"), a);
  try {
    resolve_commit(repo.path(), "nope");
    ADD_FAILURE() << "resolved";
  } catch (const git::GitError& e) {
    EXPECT_STREQ(e.what(), "git rev-parse --verify --quiet --end-of-options nope^{commit} failed");
  }
  EXPECT_THROW(resolve_commit(repo.path(), "--all"), git::GitError);

  EXPECT_EQ(short_id(repo.path(), a), repo.git("rev-parse --short " + a));
  TempDir plain;
  // Outside a repository git cannot abbreviate, so the id is cut to seven characters; a shorter
  // one stays whole.
  EXPECT_EQ(short_id(plain.path(), a), a.substr(0, 7));
  EXPECT_EQ(short_id(plain.path(), "abc"), "abc");
}

TEST(ParseCommits, FieldsRecordsAndGaps) {
  // Two records as git writes them (a line feed after each), one without an
  // id, then one cut short after its second field.
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes; as a plain C string the text would end after "aaa". The
  // literal is split before 2024 because "\0" followed by 20 would be read as the single octal
  // escape "\020".
  const std::string text =
      "aaa\0a\0Ada\0" "2024-01-01T00:00:00+00:00\0Subject\0\n body \n\0p1 p2\0\n"s
      "\0x\0no id\0\0\0\0\0\n"s
      "bbb\0b"s;
  std::vector<CommitInfo> commits = parse_commits(text);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].sha, "aaa");
  EXPECT_EQ(commits[0].author, "Ada");
  EXPECT_EQ(commits[0].date, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(commits[0].subject, "Subject");
  // The body is trimmed at both ends, which takes the leading line feed and space as well.
  EXPECT_EQ(commits[0].body, "body");
  EXPECT_EQ(commits[0].parents, (std::vector<std::string>{"p1", "p2"}));
  // The record without an id is dropped, so bbb comes second. The cut-short record is kept, with
  // its unread fields empty.
  EXPECT_EQ(commits[1].sha, "bbb");
  EXPECT_EQ(commits[1].short_id, "b");
  EXPECT_EQ(commits[1].subject, "");
  EXPECT_TRUE(commits[1].parents.empty());
}

// Compares only the fields git prints as text. Line counts and the merge mark are left to the
// caller.
void expect_fields(const CommitInfo& got, const qm::testing::GitCommitFields& want) {
  EXPECT_EQ(got.sha, want.sha);
  EXPECT_EQ(got.short_id, want.short_id);
  EXPECT_EQ(got.author, want.author);
  EXPECT_EQ(got.date, want.date);
  EXPECT_EQ(got.subject, want.subject);
  EXPECT_EQ(got.body, want.body);
  EXPECT_EQ(got.parents, want.parents);
}

// Subjects, bodies and names holding every control byte, a bare CR, invalid
// UTF-8 and the old separators spelling whole records: every reader gives one
// record per commit, each field as git prints it alone.
TEST_F(HistoryTest, MessagesHoldingAnyByteReadBackFieldForField) {
  repo.write("a.txt", "a\n");
  const std::string root = repo.commit_all("root");
  const qm::testing::HostileCommits hostile = qm::testing::add_hostile_commits(repo, "hostile");
  const auto want = [&](const std::string& id) { return qm::testing::git_commit_fields(repo, id); };
  // The fixture holds what it claims, as the readers must pass it on.
  const qm::testing::GitCommitFields controls = want(hostile.controls);
  // If the bytes had been lost while the commits were made, both sides of the later comparisons
  // would lack them and still agree.
  EXPECT_NE(controls.subject.find("\x01\x02"), std::string::npos);
  EXPECT_NE(controls.subject.find("\x1e\x1f"), std::string::npos);
  EXPECT_NE(controls.subject.find("bare\rCR"), std::string::npos);
  EXPECT_NE(controls.subject.find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD
  EXPECT_NE(controls.body.find("\x09\x0a\x0b"), std::string::npos);
  EXPECT_NE(controls.author.find("\x1e\x1f"), std::string::npos);
  EXPECT_EQ(controls.parents, std::vector<std::string>{hostile.base});

  for (const std::string& id : {hostile.controls, hostile.forged}) {
    SCOPED_TRACE(id);
    expect_fields(commit_record(repo.path(), id), want(id));
    const CommitInfo info = commit_info(repo.path(), id);
    expect_fields(info, want(id));
    EXPECT_EQ(info.adds, 1);
    EXPECT_EQ(info.dels, id == hostile.forged ? 1 : 0);  // the first one adds hostile.txt
  }

  const std::vector<CommitInfo> logged = log_commits(repo.path(), "hostile", 10);
  // The limit of 10 leaves room for extra records: text in a message taken for a commit would push
  // the count above three.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].sha, root);
  expect_fields(logged[1], want(hostile.controls));
  expect_fields(logged[2], want(hostile.forged));

  const std::vector<CommitInfo> range = range_commits(repo.path(), root, "hostile");
  ASSERT_EQ(range.size(), 2u);
  expect_fields(range[0], want(hostile.controls));
  expect_fields(range[1], want(hostile.forged));
  EXPECT_FALSE(range[0].via_merge || range[1].via_merge);
}

}  // namespace
}  // namespace qm::git
