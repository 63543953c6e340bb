// The branch listing on real repositories: rows, upstreams, order and counts
// equal to git's own, the choice of counting method, and the fall-back when a
// git claims a version it does not have.
#include "git/branch_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "git/command.h"
#include "git/limiter.h"
#include "git/location.h"
#include "runtime/online_processors.h"
#include "support/exec_fake_programs.h"
#include "support/git_fixture.h"
#include "support/git_recorder.h"
#include "support/hostile_commits.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::git {
namespace {

using qm::testing::GitRepo;
using qm::testing::shell_quote;
using qm::testing::TempDir;

std::vector<std::string> names_of(const std::vector<BranchInfo>& rows) {
  std::vector<std::string> out;
  for (const BranchInfo& r : rows) out.push_back(r.name);
  return out;
}

const BranchInfo* find(const std::vector<BranchInfo>& rows, const std::string& name) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const BranchInfo& r) { return r.name == name; });
  return it == rows.end() ? nullptr : &*it;
}

bool ran_rev_list_for(const std::vector<qm::testing::GitCall>& calls, const std::string& range) {
  return std::any_of(calls.begin(), calls.end(), [&](const qm::testing::GitCall& c) {
    return std::find(c.args.begin(), c.args.end(), "rev-list") != c.args.end() &&
           std::find(c.args.begin(), c.args.end(), range) != c.args.end();
  });
}

class BranchListingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qm::testing::use_fixture_git_environment(); }

  // main (default) with three commits; feature off the first, two commits,
  // checked out and pushed with -u to a bare origin; alpha off main with a
  // subject holding tabs and no upstream; Zeta off the first commit with local
  // main as its upstream.
  GitRepo make_work() {
    GitRepo origin(tmp / "origin.git", false);
    origin.git("init -q --bare -b main");
    GitRepo work(tmp / "work");
    work.write("a.txt", "1\n");
    work.commit_all("first");
    const std::string first = work.git("rev-parse HEAD");
    work.write("a.txt", "2\n");
    work.commit_all("second");
    work.write("a.txt", "3\n");
    work.commit_all("third");
    work.git("checkout -q -b alpha");
    work.write("b.txt", "alpha\n");
    work.commit_all("tab\there  and\tthere");
    work.git("checkout -q -b Zeta " + first);
    work.git("branch -q --set-upstream-to=main Zeta");
    work.git("checkout -q -b feature " + first);
    work.write("f.txt", "1\n");
    work.commit_all("feature one");
    work.write("f.txt", "2\n");
    work.commit_all("feature two");
    work.git("remote add origin " + shell_quote(origin.path().string()));
    work.git("push -q -u origin feature");
    return work;
  }

  // (ahead, behind) as git counts them against main.
  static std::pair<std::uint32_t, std::uint32_t> git_counts(const GitRepo& repo,
                                                             const std::string& branch) {
    const std::string out = repo.git("rev-list --left-right --count main...refs/heads/" + branch);
    const auto tab = out.find('\t');
    return {static_cast<std::uint32_t>(std::stoul(out.substr(tab + 1))),
            static_cast<std::uint32_t>(std::stoul(out.substr(0, tab)))};
  }

  TempDir tmp;
};

TEST_F(BranchListingTest, RowsOrderCountsAndUpstreamsMatchGit) {
  GitRepo work = make_work();
  qm::testing::GitRecorder recorder;
  std::vector<BranchInfo> rows;
  {
    qm::testing::ScopedPath path(recorder.bin_dir());
    rows = list_branches(work.path(), "main", "main", std::string("feature"));
  }
  EXPECT_EQ(names_of(rows), (std::vector<std::string>{"main", "feature", "alpha", "Zeta"}));

  for (const BranchInfo& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.sha, work.git("rev-parse refs/heads/" + row.name));
    EXPECT_EQ(row.short_id, work.git("rev-parse --short refs/heads/" + row.name));
    EXPECT_EQ(row.date, work.git("log -1 --format=%cI refs/heads/" + row.name));
    EXPECT_EQ(row.author, work.git("log -1 --format=%an refs/heads/" + row.name));
    EXPECT_EQ(row.is_base, row.name == "main");
    EXPECT_EQ(row.is_current, row.name == "feature");
    const auto [ahead, behind] = git_counts(work, row.name);
    EXPECT_EQ(row.ahead, ahead);
    EXPECT_EQ(row.behind, behind);
  }
  EXPECT_EQ(find(rows, "feature")->ahead, 2u);
  EXPECT_EQ(find(rows, "feature")->behind, 2u);
  // The default's row costs no count; every other row one.
  const auto calls = recorder.calls();
  EXPECT_FALSE(ran_rev_list_for(calls, "main...refs/heads/main"));
  EXPECT_TRUE(ran_rev_list_for(calls, "main...refs/heads/Zeta"));

  EXPECT_EQ(find(rows, "alpha")->subject, "tab\there  and\tthere");
  EXPECT_EQ(find(rows, "feature")->upstream, "origin/feature");
  EXPECT_EQ(find(rows, "feature")->upstream_sha, work.git("rev-parse refs/remotes/origin/feature"));
  EXPECT_EQ(find(rows, "Zeta")->upstream, "main");  // a local upstream has no remote-tracking id
  EXPECT_EQ(find(rows, "Zeta")->upstream_sha, std::nullopt);
  for (const char* name : {"main", "alpha"}) {
    EXPECT_EQ(find(rows, name)->upstream, std::nullopt) << name;
    EXPECT_EQ(find(rows, name)->upstream_sha, std::nullopt) << name;
  }

  // A remote-tracking ref that is gone leaves the upstream without an id.
  work.git("update-ref -d refs/remotes/origin/feature");
  rows = list_branches(work.path(), "main", "main", std::string("feature"));
  EXPECT_EQ(find(rows, "feature")->upstream, "origin/feature");
  EXPECT_EQ(find(rows, "feature")->upstream_sha, std::nullopt);
}

TEST_F(BranchListingTest, CaseIsIgnoredInOrderAndEqualKeysKeepGitsOrder) {
  GitRepo repo(tmp / "cases");
  repo.commit_all("first");
  for (const char* name : {"feature", "Feature", "beta", "Alpha", "zulu"}) repo.git(std::string("branch ") + name);
  // No default branch among the rows: the current one leads, then names.
  repo.git("checkout -q zulu");
  repo.git("branch -q -m main trunk");
  const auto rows = list_branches(repo.path(), "main", "trunk", std::string("zulu"));
  EXPECT_EQ(names_of(rows),
            (std::vector<std::string>{"zulu", "Alpha", "beta", "Feature", "feature", "trunk"}));
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](const BranchInfo& r) { return r.is_base; }));
}

TEST_F(BranchListingTest, NamesAreTheBranchesEvenBesideATagOfTheSameName) {
  GitRepo repo(tmp / "tagged");
  repo.commit_all("first");
  repo.git("branch v1");
  repo.git("tag v1");
  repo.git("checkout -q v1");
  repo.commit_all("on the branch");
  const auto rows = list_branches(repo.path(), "main", "main", std::nullopt);
  ASSERT_NE(find(rows, "v1"), nullptr);
  EXPECT_EQ(find(rows, "v1")->ahead, 1u);  // the branch counted, not the tag
}

TEST_F(BranchListingTest, EmptyRepositoryAndDetachedHead) {
  GitRepo empty(tmp / "empty");
  EXPECT_TRUE(list_branches(empty.path(), "main", "main", std::string("main")).empty());

  GitRepo work = make_work();
  work.git("checkout -q --detach main");
  const auto rows = list_branches(work.path(), "main", "main", std::nullopt);
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](const BranchInfo& r) { return r.is_current; }));
}

TEST_F(BranchListingTest, CountsAreUnsignedDecimalsOrZero) {
  struct Case {
    const char* word;
    std::uint32_t value;
  };
  for (const Case& c : {Case{"+7", 7}, Case{"7", 7}, Case{"0", 0}, Case{"4294967295", 4294967295u},
                        Case{"-1", 0}, Case{"7x", 0}, Case{"4294967296", 0}, Case{"", 0},
                        Case{"+", 0}, Case{" 7", 0}}) {
    EXPECT_EQ(parse_count(c.word), c.value) << '"' << c.word << '"';
  }
}

TEST_F(BranchListingTest, CountsInTheListingOnlyWithNewGitAFullHistoryAndACommitGraph) {
  struct Case {
    const char* name;
    GitVersion version;
    // Shell commands run in the repository's git directory first.
    std::string setup;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"graph file, 2.41", {2, 41}, "touch objects/info/commit-graph", true},
      {"graph file, 3.0", {3, 0}, "touch objects/info/commit-graph", true},
      {"graph file, 2.40", {2, 40}, "touch objects/info/commit-graph", false},
      {"unreadable version", {0, 0}, "touch objects/info/commit-graph", false},
      {"no graph", {2, 41}, "", false},
      {"chain file only", {2, 41},
       "mkdir -p objects/info/commit-graphs && touch objects/info/commit-graphs/commit-graph-chain",
       true},
      {"graph is a folder", {2, 41}, "mkdir -p objects/info/commit-graph", false},
      {"graph folder beside a chain", {2, 41},
       "mkdir -p objects/info/commit-graph objects/info/commit-graphs && "
       "touch objects/info/commit-graphs/commit-graph-chain",
       true},
      {"shallow", {2, 41}, "touch objects/info/commit-graph shallow", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GitRepo repo(dir / "r");
    repo.commit_all("first");
    if (!c.setup.empty())
      qm::testing::run_shell_ok("cd " + shell_quote((repo.path() / ".git").string()) + " && " + c.setup);
    EXPECT_EQ(counts_in_listing(c.version, repo.path()), c.expected);
  }

  // A linked worktree reads the shared git directory.
  GitRepo repo(tmp / "shared");
  repo.commit_all("first");
  repo.git("worktree add -q " + shell_quote((tmp / "linked").string()));
  qm::testing::run_shell_ok("touch " + shell_quote((repo.path() / ".git/objects/info/commit-graph").string()));
  EXPECT_TRUE(counts_in_listing({2, 41}, tmp / "linked"));
  EXPECT_FALSE(counts_in_listing({2, 41}, tmp / "nowhere"));
}

// The installed git predates the counting field; a wrapper that claims 2.41
// makes the listing ask for it, fail, warn once and count per branch instead.
TEST_F(BranchListingTest, AGitWithoutTheCountingFieldFallsBackToCountingPerBranch) {
  GitRepo work = make_work();
  work.git("commit-graph write --reachable");
  const std::string real_git = qm::testing::run_shell_ok("command -v git");
  TempDir bin;
  qm::testing::write_program(bin.path(), "git",
                             "if [ \"$1\" = --version ]; then echo 'git version 2.41.0'; exit 0; fi\n"
                             "exec " + shell_quote(real_git.substr(0, real_git.find('\n'))) +
                                 " \"$@\"\n");
  std::vector<BranchInfo> rows;
  std::string log;
  {
    qm::testing::ScopedPath path(bin.path());
    reset_git_version_for_tests();
    qm::testing::LogCapture capture;
    rows = list_branches(work.path(), "main", "main", std::string("feature"));
    log = capture.text();
    reset_git_version_for_tests();
  }
  ASSERT_TRUE(git_version().major != 2 || git_version().minor < 41)
      << "the installed git has the field; this test needs one without it";

  std::size_t warnings = 0;
  for (std::size_t at = log.find("listing branches without ahead/behind counts");
       at != std::string::npos;
       at = log.find("listing branches without ahead/behind counts", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("comparison_base=main"), std::string::npos) << log;
  EXPECT_NE(log.find("err="), std::string::npos) << log;

  ASSERT_EQ(rows.size(), 4u);
  for (const BranchInfo& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [ahead, behind] = git_counts(work, row.name);
    EXPECT_EQ(row.ahead, ahead);
    EXPECT_EQ(row.behind, behind);
  }
}

// What git prints for one atom of one branch alone, decoded as the listing
// decodes it.
std::string git_atom(const GitRepo& repo, const std::string& atom, const std::string& branch) {
  return decode_lossy(repo.git("for-each-ref --format=" + shell_quote(atom) + " refs/heads/" + branch));
}

// Subjects and authors holding every control byte, a bare CR, invalid UTF-8
// and the old separator spelling a row's fields, and an upstream holding
// control bytes: each row holds what git prints for each atom alone.
TEST_F(BranchListingTest, SubjectsAuthorsAndUpstreamsHoldingAnyByteMoveNoField) {
  GitRepo repo(tmp / "hostile");
  repo.write("a.txt", "a\n");
  repo.commit_all("root");
  const qm::testing::HostileCommits hostile = qm::testing::add_hostile_commits(repo, "hostile");
  repo.git("branch controls " + hostile.controls);
  repo.git("branch -q --set-upstream-to=main hostile");
  repo.git("config branch.controls.remote .");
  repo.git("config branch.controls.merge \"$(printf 'refs/heads/up\\001\\036\\037stream')\"");

  const std::vector<BranchInfo> rows = list_branches(repo.path(), "main", "main", std::nullopt);
  EXPECT_EQ(names_of(rows), (std::vector<std::string>{"main", "controls", "hostile"}));
  for (const BranchInfo& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.sha, git_atom(repo, "%(objectname)", row.name));
    EXPECT_EQ(row.short_id, git_atom(repo, "%(objectname:short)", row.name));
    EXPECT_EQ(row.subject, git_atom(repo, "%(subject)", row.name));
    EXPECT_EQ(row.author, git_atom(repo, "%(authorname)", row.name));
    EXPECT_EQ(row.date, git_atom(repo, "%(committerdate:iso-strict)", row.name));
    const auto [ahead, behind] = git_counts(repo, row.name);
    EXPECT_EQ(row.ahead, ahead);
    EXPECT_EQ(row.behind, behind);
  }
  EXPECT_NE(find(rows, "controls")->subject.find("\x01\x02"), std::string::npos);
  EXPECT_NE(find(rows, "controls")->author.find("\x01\x1e\x1f"), std::string::npos);
  EXPECT_EQ(find(rows, "controls")->upstream, "up\x01\x1e\x1fstream");
  EXPECT_EQ(find(rows, "hostile")->upstream, "main");
  EXPECT_EQ(find(rows, "hostile")->ahead, 2u);
  EXPECT_EQ(find(rows, "main")->upstream, std::nullopt);
}

// git ends an atom at its first ")", so a count base holding one would let
// the rest of its name act as format text, NULs and atoms included: such a
// base is never put in the listing's format and is counted per branch.
TEST_F(BranchListingTest, ACountBaseHoldingAClosingParenthesisIsCountedPerBranch) {
  GitRepo work = make_work();
  work.git("commit-graph write --reachable");
  const std::string base = "base)%00%(subject";
  work.git("branch " + shell_quote(base) + " main~1");
  const std::string real_git = qm::testing::run_shell_ok("command -v git");
  TempDir bin;
  qm::testing::write_program(bin.path(), "git",
                             "if [ \"$1\" = --version ]; then echo 'git version 2.41.0'; exit 0; fi\n"
                             "exec " + shell_quote(real_git.substr(0, real_git.find('\n'))) +
                                 " \"$@\"\n");
  std::vector<BranchInfo> rows;
  std::vector<qm::testing::GitCall> calls;
  std::string log;
  {
    qm::testing::ScopedPath claims(bin.path());
    qm::testing::GitRecorder recorder;
    qm::testing::ScopedPath path(recorder.bin_dir());
    reset_git_version_for_tests();
    qm::testing::LogCapture capture;
    rows = list_branches(work.path(), "main", base, std::nullopt);
    log = capture.text();
    calls = recorder.calls();
    reset_git_version_for_tests();
  }
  for (const qm::testing::GitCall& call : calls) {
    for (const std::string& arg : call.args) EXPECT_EQ(arg.find("ahead-behind"), std::string::npos) << arg;
  }
  EXPECT_EQ(log.find("listing branches without ahead/behind counts"), std::string::npos) << log;
  ASSERT_EQ(rows.size(), 5u);
  for (const BranchInfo& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.is_base) continue;
    const std::string out =
        work.git("rev-list --left-right --count " + shell_quote(base + "...refs/heads/" + row.name));
    const auto tab = out.find('\t');
    EXPECT_EQ(row.ahead, std::stoul(out.substr(tab + 1)));
    EXPECT_EQ(row.behind, std::stoul(out.substr(0, tab)));
    EXPECT_EQ(row.subject, work.git("log -1 --format=%s refs/heads/" + shell_quote(row.name)));
  }
}


// Four more branches of different lengths (seven to count, fewer than one
// walk of the history is used for), counted per branch: the counts run side
// by side, one under the ordinary limiter and the rest under the bulk limiter
// only, and each row still gets its own branch's numbers.
TEST_F(BranchListingTest, PerBranchCountsRunSideBySideUnderTheBulkLimiterAndStayRight) {
  constexpr std::size_t kGitPermits = 8;      // GIT_LIMITER's
  constexpr std::size_t kBulkGitPermits = 3;  // BULK_GIT_LIMITER's
  constexpr std::size_t kBulkShare = 2;       // what one repository may hold of them
  GitRepo work = make_work();
  for (int i = 0; i < 4; ++i) {
    const std::string name = "side" + std::to_string(i);
    work.git("checkout -q -b " + name + " main~" + std::to_string(i % 3));
    for (int k = 0; k <= i % 4; ++k) work.git("commit -q --allow-empty -m " + name);
  }
  work.git("checkout -q feature");
  ASSERT_FALSE(counts_in_listing(git_version(), work.path()));

  qm::testing::GitRecorder recorder;
  recorder.hold_calls_with("rev-list");
  std::vector<BranchInfo> rows;
  std::thread lister;
  {
    qm::testing::ScopedPath path(recorder.bin_dir());
    lister = std::thread([&] { rows = list_branches(work.path(), "main", "main", std::nullopt); });
    const std::size_t side_by_side =
        std::min<std::size_t>(runtime::online_processors().value_or(1), kBulkShare + 1);
    ASSERT_TRUE(qm::testing::eventually([&] { return recorder.held() >= side_by_side; }))
        << recorder.held();
    if (side_by_side > 1) {
      EXPECT_EQ(BULK_GIT_LIMITER().available(), kBulkGitPermits + 1 - side_by_side);
    }
    EXPECT_EQ(GIT_LIMITER().available(), kGitPermits - 1);
    recorder.release();
    lister.join();
  }
  EXPECT_EQ(BULK_GIT_LIMITER().available(), kBulkGitPermits);
  EXPECT_EQ(GIT_LIMITER().available(), kGitPermits);

  std::vector<qm::testing::GitCall> counts = recorder.calls();
  std::erase_if(counts, [](const qm::testing::GitCall& c) {
    return std::find(c.args.begin(), c.args.end(), "rev-list") == c.args.end();
  });
  EXPECT_EQ(counts.size(), 7u);  // every branch but main
  EXPECT_LE(qm::testing::GitRecorder::max_overlap(counts), kBulkShare + 1);
  ASSERT_EQ(rows.size(), 8u);
  for (const BranchInfo& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [ahead, behind] = git_counts(work, row.name);
    EXPECT_EQ(row.ahead, ahead);
    EXPECT_EQ(row.behind, behind);
  }
  EXPECT_EQ(find(rows, "side2")->ahead, 3u);
  EXPECT_EQ(find(rows, "side2")->behind, 2u);
}

}  // namespace
}  // namespace qm::git
