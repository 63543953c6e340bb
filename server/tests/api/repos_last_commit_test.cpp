// A file's last commit over real HTTP against a real repository with a linked
// worktree, and how many git processes concurrent requests run at once,
// counted by a recording git placed first on PATH.
#include "api/repos/repos_last_commit.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "git/limiter.h"
#include "support/exec_fake_programs.h"
#include "support/git_recorder.h"
#include "support/wait.h"

namespace qm::api {
namespace {

using testing::GitRepo;
using testing::shell_quote;

class LastCommit : public testing::RepoWritesTest {
 protected:
  // api: src/a.c changed by the second of four commits, a.b/c.d by the third;
  // a linked worktree "api-wt" inside the code root on a branch that changes
  // src/a.c once more.
  void SetUp() override {
    repo_.write("src/a.c", "one\n");
    first_ = repo_.commit_all("first");
    repo_.write("src/a.c", "two\n");
    second_ = repo_.commit_all("second");
    repo_.write("a.b/c.d", "dots\n");
    repo_.commit_all("third");
    repo_.write("README.md", "later\n");
    repo_.commit_all("fourth");
    repo_.git("worktree add -q -b side " + shell_quote((code() / "api-wt").string()));
    GitRepo wt(code() / "api-wt", false);
    wt.write("src/a.c", "side\n");
    side_ = wt.commit_all("side change");
    ASSERT_EQ(add("api"), "api");
    ASSERT_TRUE(becomes_ready("api"));
  }

  testing::HttpReply get(const std::string& query) {
    return call("GET", "/api/r/api/file/last-commit?" + query);
  }
  std::string commit_of(const std::string& query) {
    const auto reply = get(query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    return reply.body;
  }
  std::string short_id(const std::string& id) { return repo_.git("rev-parse --short " + id); }
  static std::string answer(const std::string& short_id) {
    return R"({"commit":")" + short_id + R"("})";
  }

  GitRepo repo_{code() / "api"};
  std::string first_, second_, side_;
};

TEST_F(LastCommit, AnswersWhatGitLogAnswers) {
  EXPECT_EQ(commit_of("path=src/a.c"), answer(repo_.git("log -n1 --format=%h -- src/a.c")));
  EXPECT_EQ(commit_of("path=src/a.c"), answer(short_id(second_)));
  EXPECT_EQ(commit_of("path=src/a.c&rev="), answer(short_id(second_)));
  EXPECT_EQ(commit_of("path=src/a.c&rev=" + first_), answer(short_id(first_)));
  EXPECT_EQ(commit_of("path=src/a.c&rev=" + first_.substr(0, 7)), answer(short_id(first_)));
  EXPECT_EQ(commit_of("path=a.b/c.d"), answer(repo_.git("log -n1 --format=%h -- a.b/c.d")));
  EXPECT_EQ(commit_of("path=src/a.c&worktree=api-wt"), answer(short_id(side_)));
  EXPECT_EQ(commit_of("path=src/a.c&worktree="), answer(short_id(second_)));
  EXPECT_EQ(commit_of("path=src/a.c&other=1"), answer(short_id(second_)));
  // Git finds nothing, or does not know the revision: no commit.
  EXPECT_EQ(commit_of("path=never/seen.c"), R"({"commit":null})");
  EXPECT_EQ(commit_of("path=src/a.c&rev=" + std::string(40, 'e')), R"({"commit":null})");
  // A path the option check keeps from git: git is never asked, nothing found.
  EXPECT_EQ(commit_of("path=-x"), R"({"commit":null})");
  EXPECT_EQ(commit_of("path=-p/q.c&worktree=api-wt&rev=" + first_), R"({"commit":null})");
}

TEST_F(LastCommit, RefusesBeforeAnyGitRuns) {
  struct Case {
    std::string query;
    int status;
    std::string detail;
    std::string kind;
  };
  const std::string bad_path = "path must be a relative repository file path";
  const std::string bad_rev = "rev must be a resolved object id";
  const std::vector<Case> cases = {
      {"path=./a", 400, bad_path, "bad_request"},
      {"path=a/../b", 400, bad_path, "bad_request"},
      {"path=a/", 400, bad_path, "bad_request"},
      {"path=a//b", 400, bad_path, "bad_request"},
      {"path=/a", 400, bad_path, "bad_request"},
      {"path=", 400, bad_path, "bad_request"},
      {"path=a%00b", 400, bad_path, "bad_request"},
      {"path=src/a.c&rev=abcdef", 400, bad_rev, "bad_request"},
      {"path=src/a.c&rev=main", 400, bad_rev, "bad_request"},
      {"path=src/a.c&rev=--all", 400, bad_rev, "bad_request"},
      {"path=src/a.c&worktree=../..", 404, "no worktree '../..' in this repo", "not_found"},
      {"path=src/a.c&worktree=api/src/a.c", 404, "no worktree 'api/src/a.c' in this repo",
       "not_found"},
  };
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = get(c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, R"({"detail":")" + c.detail + R"(","kind":")" + c.kind + R"("})");
  }
  EXPECT_EQ(recorder.started(), 0u);

  for (const char* query : {"rev=abcdef1", "path=a&path=b"}) {
    SCOPED_TRACE(query);
    const auto reply = get(query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
  }
  const auto unknown = call("GET", "/api/r/nope/file/last-commit?path=a");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"detail":"no such repo 'nope'","kind":"not_found"})");
}

// A git that never ran is a failure with the runner's words, not "never committed".
TEST_F(LastCommit, AGitThatCannotStartIsUnavailable) {
  testing::TempDir empty;
  testing::ScopedPath path(empty.path(), true);
  const auto reply = get("path=src/a.c");
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(reply.body.starts_with(R"({"detail":"could not run git: )")) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(R"(","kind":"unavailable"})")) << reply.body;
}

TEST_F(LastCommit, EightConcurrentRequestsRunAtMostTwoGitsAtOnce) {
  constexpr std::size_t kRequests = 8;
  constexpr std::size_t kBulkPermits = 3;
  // What one repository may hold of them.
  constexpr std::size_t kShare = 2;
  const std::string want = answer(short_id(second_));
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  git::GitLimiter& bulk = git::BULK_GIT_LIMITER();
  ASSERT_EQ(bulk.available(), kBulkPermits);

  // Every git that starts now waits until released: two hold the
  // repository's share of the permits and the other six queue for one.
  recorder.hold();
  std::vector<std::future<testing::HttpReply>> replies;
  for (std::size_t i = 0; i < kRequests; ++i) {
    replies.push_back(std::async(std::launch::async, [this] { return get("path=src/a.c"); }));
  }
  const bool queued = testing::eventually([&] {
    return recorder.started() == kShare && bulk.waiting() == kRequests - kShare;
  });
  EXPECT_TRUE(queued) << recorder.started() << " started, " << bulk.waiting() << " waiting";
  EXPECT_EQ(recorder.started(), kShare);
  recorder.release();

  for (auto& r : replies) {
    const auto reply = r.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, want);
  }
  const std::vector<testing::GitCall> calls = recorder.calls();
  ASSERT_EQ(calls.size(), kRequests);
  for (const testing::GitCall& call : calls) {
    EXPECT_NE(std::find(call.args.begin(), call.args.end(), "--format=%h"), call.args.end());
    EXPECT_EQ(call.args.back(), "src/a.c");
  }
  EXPECT_EQ(testing::GitRecorder::max_overlap(calls), kShare);
}

}  // namespace
}  // namespace qm::api
