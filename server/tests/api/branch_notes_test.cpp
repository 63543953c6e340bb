// The working-tree badge and branch descriptions over real HTTP on real
// checkouts: the figures, the activity they record and announce (one frame on
// a real /ws client), the refusals during a rebase, the memo (one git diff for
// requests that arrive together, counted by a recording git on PATH), and the
// bulk limiter the computation runs under.
#include "api/branches/branch_notes.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "branches/working_stat.h"
#include "git/limiter.h"
#include "support/exec_fake_programs.h"
#include "support/git_recorder.h"
#include "support/ws_client.h"

namespace qm::api {
namespace {

using testing::GitRepo;
using testing::shell_quote;
using Events = std::vector<std::string>;
using Json = nlohmann::json;

// With no changed file there is no time to report, so touched_at is null and not 0.
constexpr const char* kClean =
    R"({"adds":0,"dels":0,"files_changed":0,"partial":false,"touched_at":null})";

// Each test has a checkout on main with two text files, a binary one and a topic branch. Replies,
// the activity table and the announced events are compared with one another.
class BranchNotes : public testing::RepoWritesTest {
 protected:
  void SetUp() override {
    GitRepo demo(code() / "demo");
    demo.write("a.txt", "one\ntwo\n");
    demo.write("dir/b.txt", "b\n");
    // The length is given because a C string would end at the leading zero byte. That byte is also
    // what makes git treat the file as binary.
    demo.write("blob.bin", std::string("\0\1\2", 3));
    demo.commit_all("first");
    demo.git("checkout -q -b topic");
    // topic adds a third line to a.txt; interrupt_a_rebase() later adds a different one at the
    // same place on main to force the conflict.
    demo.write("a.txt", "one\ntwo\nthree on topic\n");
    demo.commit_all("topic");
    demo.git("checkout -q main");
    repo_.emplace(demo);
    ASSERT_EQ(add("demo"), "demo");
    ASSERT_TRUE(becomes_ready("demo"));
    sent_events();
  }

  GitRepo& demo() { return *repo_; }
  // May be answered from the memo. Tests that change a file between two requests use fresh_stat()
  // to be certain of a new computation.
  testing::HttpReply stat(const std::string& query = "") {
    return call("GET", "/api/r/demo/working/stat" + query);
  }
  // The badge recomputed now: the memo's entry for the main checkout dropped first.
  testing::HttpReply fresh_stat() {
    repo_of("demo")->stat_memo.forget("");
    return stat();
  }
  // The time is seconds since the epoch with an optional fraction: "@1700000000.25" must come back
  // as 1700000000250 milliseconds. -h sets a link's own time rather than its target's.
  void set_mtime(const std::string& rel, const std::string& when) {
    testing::run_shell_ok("touch -h -d " + when + " " +
                          shell_quote((demo().path() / rel).string()));
  }
  // The exact text of the event for main. "described" is null for a working-tree edit and true or
  // false when a description was set or removed.
  static std::string activity_frame(std::int64_t at, const char* described = "null") {
    return R"({"type":"branch_activity_changed","slug":"demo","branch":"main","touched_at":)" +
           std::to_string(at) + R"(,"described":)" + described + "}";
  }
  std::string activity_of(const std::string& branch) {
    return sql_value("SELECT touched_at FROM branch_activity WHERE branch = '" + branch + "'");
  }
  // Stops a rebase of topic onto main halfway, at a conflict.
  void interrupt_a_rebase() {
    demo().write("a.txt", "one\ntwo\nthree on main\n");
    demo().commit_all("main edits a");
    demo().git("checkout -q topic");
    // The rebase is meant to fail, so its exit code is tolerated. The folder checked next is where
    // git keeps the state of an unfinished rebase.
    demo().try_git("rebase main");
    ASSERT_TRUE(std::filesystem::exists(demo().path() / ".git/rebase-merge"));
  }

  std::optional<GitRepo> repo_;
};

TEST_F(BranchNotes, ACleanCheckoutIsZeroAndRecordsNothing) {
  const auto reply = stat();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kClean);
  // An empty worktree parameter means the main checkout, just as leaving it out does.
  EXPECT_EQ(stat("?worktree=").body, kClean);
  EXPECT_EQ(sql_value("SELECT count(*) FROM branch_activity"), "0");
  EXPECT_EQ(sent_events(), Events{});
}

TEST_F(BranchNotes, BinaryUntrackedAndDeletedFiles) {
  // git gives no line counts for a binary file, so it counts as a changed file with no lines added
  // or deleted.
  demo().write("blob.bin", std::string("\0\3\4\5", 4));
  Json s = Json::parse(fresh_stat().body);
  EXPECT_EQ(s["files_changed"], 1);
  EXPECT_EQ(s["adds"], 0);
  EXPECT_EQ(s["dels"], 0);
  // Restored so that the next count holds the new files alone.
  demo().git("checkout -q -- blob.bin");

  // One file more than are read. Each has one line, so adds stops at 400 while files_changed still
  // gives all 401, and partial tells the client that the line count is incomplete.
  for (int i = 0; i < 401; ++i) demo().write("new/f" + std::to_string(i) + ".txt", "x\n");
  s = Json::parse(fresh_stat().body);
  EXPECT_EQ(s["partial"], true);
  EXPECT_EQ(s["files_changed"], 401);
  EXPECT_EQ(s["adds"], 400);  // only the first 400 are read
  std::filesystem::remove_all(demo().path() / "new");

  // A deleted file takes its folder's time.
  std::filesystem::remove(demo().path() / "dir/b.txt");
  // Set after the removal, since taking an entry out of a folder updates the folder's own time.
  set_mtime("dir", "@1700000000.25");
  s = Json::parse(fresh_stat().body);
  EXPECT_EQ(s["files_changed"], 1);
  EXPECT_EQ(s["dels"], 1);
  EXPECT_EQ(s["touched_at"], 1700000000250);
}

TEST_F(BranchNotes, AnEditRecordsActivityOnceAndOnlyForward) {
  // Connected before the edit, so that the frame it causes can reach this client.
  testing::WsClient client(s_.port());
  ASSERT_TRUE(client.connected());
  demo().write("a.txt", "changed\n");
  set_mtime("a.txt", "@1700000000.5");
  // Two lines were replaced by one, hence one added and two deleted. This is the test's first
  // request, so no memo entry has to be dropped.
  const auto reply = stat();
  EXPECT_EQ(reply.body,
            R"({"adds":1,"dels":2,"files_changed":1,"partial":false,"touched_at":1700000000500})");
  EXPECT_EQ(activity_of("main"), "1700000000500");
  EXPECT_EQ(sent_events(), Events{activity_frame(1700000000500)});
  auto frame = client.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, activity_frame(1700000000500));

  // An equal time, then an older one: nothing moves, nothing is sent.
  EXPECT_EQ(Json::parse(fresh_stat().body)["touched_at"], 1700000000500);
  set_mtime("a.txt", "@1600000000");
  // The reply gives the file's real, older time; only the stored activity refuses to go back.
  EXPECT_EQ(Json::parse(fresh_stat().body)["touched_at"], 1600000000000);
  EXPECT_EQ(activity_of("main"), "1700000000500");
  EXPECT_EQ(sent_events(), Events{});

  // A time in the future moves it to now, not beyond.
  set_mtime("a.txt", "@4000000000");
  // Sampled before the request, so the stored time must lie at or after it and well below the
  // file's own 4000000000000.
  const std::int64_t before = qm::branches::now_ms();
  fresh_stat();
  const std::int64_t stored = std::stoll(activity_of("main"));
  EXPECT_GE(stored, before);
  EXPECT_LT(stored, 4000000000000);
  EXPECT_EQ(sent_events(), Events{activity_frame(stored)});

  // The next frame on the socket is that one: the first edit sent exactly one.
  frame = client.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, activity_frame(stored));

  // A detached HEAD records nothing.
  sql("DELETE FROM branch_activity");
  demo().git("checkout -q --detach");
  set_mtime("a.txt", "@1800000000");
  // Plain stat() is enough: the new time in the reply shows that the entry from before the detach
  // is not used.
  EXPECT_EQ(Json::parse(stat().body)["touched_at"], 1800000000000);
  EXPECT_EQ(sql_value("SELECT count(*) FROM branch_activity"), "0");
  EXPECT_EQ(sent_events(), Events{});
}

TEST_F(BranchNotes, ARebaseInProgressIsBusyWithOrWithoutAMemoEntry) {
  // This entry holds a clean answer, which the first request during the rebase must not get. The
  // second shows that the refusal is repeated, not replaced by a remembered result.
  ASSERT_EQ(stat().body, kClean);  // an entry for the main checkout
  interrupt_a_rebase();
  for (int i = 0; i < 2; ++i) {
    const auto reply = stat();
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"detail":"repo busy: Rebase in progress","kind":"busy"})");
  }
}

TEST_F(BranchNotes, WorktreesAreFoldersInsideTheSourceRoot) {
  demo().git("worktree add -q " + shell_quote((code() / "demo-wt").string()) + " topic");
  // Untracked files count, so its two lines appear as adds for the linked worktree and leave the
  // main checkout's badge alone.
  testing::write_file(code() / "demo-wt/new.txt", "1\n2\n");
  const auto linked = stat("?worktree=demo-wt");
  EXPECT_EQ(linked.status, 200);
  EXPECT_EQ(Json::parse(linked.body)["adds"], 2);
  EXPECT_EQ(stat().body, kClean);

  // A relative way out, an absolute path, a missing folder, and a way out that starts in a real
  // worktree. All get the same 404, which repeats the value as sent.
  for (const std::string value : {"../x", "/tmp", "nowhere", "demo-wt/../../x"}) {
    SCOPED_TRACE(value);
    const auto reply = stat("?worktree=" + value);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body,
              R"({"detail":"no worktree ')" + value + R"(' in this repo","kind":"not_found"})");
  }
}

TEST_F(BranchNotes, RequestsThatMissTogetherRunOneDiffUnderTheBulkLimiter) {
  demo().write("a.txt", "changed\n");
  // Entries of the main checkout then follow the index generation (for up to
  // 120 s), so the waiting requests find the first one's result however slowly
  // they are scheduled.
  repo_of("demo")->index_live = true;
  testing::GitRecorder recorder;
  // Puts the recording git first on PATH for as long as this object lives, so the commands the
  // server starts go through it.
  testing::ScopedPath path(recorder.bin_dir());
  git::GitLimiter& bulk = git::BULK_GIT_LIMITER();
  git::GitLimiter& normal = git::GIT_LIMITER();
  // Free permits are noted first, so the checks below measure a difference and do not depend on
  // the limiters' sizes.
  const std::size_t bulk_free = bulk.available(), normal_free = normal.available();

  // Holding the first git keeps its computation open while the other requests arrive. Without
  // that, they might run one after another and never meet.
  recorder.hold();
  std::vector<std::future<testing::HttpReply>> replies;
  for (int i = 0; i < 4; ++i)
    replies.push_back(std::async(std::launch::async, [this] { return stat(); }));
  ASSERT_TRUE(testing::eventually([&] { return recorder.started() == 1; }));
  // One permit, not four: requests waiting for the result hold none.
  EXPECT_EQ(bulk.available(), bulk_free - 1) << "the computation's git takes a bulk permit";
  EXPECT_EQ(normal.available(), normal_free);
  recorder.release();

  std::string first;
  for (auto& r : replies) {
    const auto reply = r.get();
    EXPECT_EQ(reply.status, 200);
    if (first.empty()) first = reply.body;
    EXPECT_EQ(reply.body, first);
  }
  // Only calls with --numstat count, because other git commands may run for the same request.
  auto diffs = [&] {
    std::size_t n = 0;
    for (const auto& c : recorder.calls())
      if (std::find(c.args.begin(), c.args.end(), "--numstat") != c.args.end()) ++n;
    return n;
  };
  EXPECT_EQ(diffs(), 1u);

  // A commit moves HEAD: the next request recomputes at once.
  demo().commit_all("commit the edit");
  // The edit is now committed, so a fresh computation finds nothing, and the second diff proves
  // that the old entry was not served.
  EXPECT_EQ(stat().body, kClean);
  EXPECT_EQ(diffs(), 2u);
}

TEST_F(BranchNotes, DescriptionsAreTrimmedAttributedAndRaiseActivity) {
  testing::WsClient client(s_.port());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(call("GET", "/api/r/demo/branch-description?branch=main").body,
            R"({"description":null})");

  const std::int64_t before = qm::branches::now_ms();
  auto reply = call("PUT", "/api/r/demo/branch-description",
                    R"({"branch":"main","body":"\n\n  Why main exists\n\nDetails.  \n"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json d = Json::parse(reply.body)["description"];
  // Blank lines and spaces are cut at both ends, while the empty line between the paragraphs
  // stays.
  EXPECT_EQ(d["body"], "Why main exists\n\nDetails.");
  EXPECT_EQ(d["author"], "agent");
  const std::int64_t touched = std::stoll(activity_of("main"));
  EXPECT_GE(touched, before);
  EXPECT_EQ(sent_events(), Events{activity_frame(touched, "true")});
  auto frame = client.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, activity_frame(touched, "true"));
  // Reading gives the very body that the write returned.
  EXPECT_EQ(call("GET", "/api/r/demo/branch-description?branch=main").body, reply.body);

  reply = call("PUT", "/api/r/demo/branch-description",
               R"({"branch":"main","body":"x","author":"Ada"})");
  EXPECT_EQ(Json::parse(reply.body)["description"]["author"], "Ada");
  reply = call("PUT", "/api/r/demo/branch-description", R"({"branch":"main","body":"y"})");
  // A write without an author falls back to "agent" and does not keep the name from the write
  // before.
  EXPECT_EQ(Json::parse(reply.body)["description"]["author"], "agent");

  // A branch git does not know is described all the same.
  reply = call("PUT", "/api/r/demo/branch-description", R"({"branch":"later","body":"soon"})");
  EXPECT_EQ(Json::parse(reply.body)["description"]["body"], "soon");
  sent_events();

  // A blank, missing or null body removes the description, and for a branch that never had one the
  // request still succeeds. Each sends exactly one event.
  for (const char* body : {R"({"branch":"main","body":"  \n "})", R"({"branch":"main"})",
                           R"({"branch":"main","body":null})", R"({"branch":"never","body":""})"}) {
    SCOPED_TRACE(body);
    reply = call("PUT", "/api/r/demo/branch-description", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"description":null})");
    const auto events = sent_events();
    // Stops the test on a wrong count, since the next line reads the first element.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(R"("described":false})"), std::string::npos) << events[0];
  }
  // main's description is gone, and "later", which no removal named, is still there.
  EXPECT_EQ(sql_value("SELECT group_concat(branch) FROM branch_description"), "later");
}

TEST_F(BranchNotes, DescriptionWritesAreRefusedDuringARebaseAndAtomicWithTheTouch) {
  interrupt_a_rebase();
  // Emptied so that the check after the refused write sees only what that write sent.
  sent_events();
  auto reply = call("PUT", "/api/r/demo/branch-description", R"({"branch":"topic","body":"x"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"detail":"repo busy: Rebase in progress","kind":"busy"})");
  EXPECT_EQ(sql_value("SELECT count(*) FROM branch_description"), "0");
  EXPECT_EQ(sent_events(), Events{});
  // Ends the busy state; the next write can then fail only at the touch.
  demo().git("rebase --abort");

  // A touch that fails takes the description with it.
  sql("DROP TABLE branch_activity");
  reply = call("PUT", "/api/r/demo/branch-description", R"({"branch":"topic","body":"x"})");
  EXPECT_EQ(reply.status, 500);
  // The description is written together with the activity, so when the second part fails neither
  // is kept and nothing is announced.
  EXPECT_EQ(sql_value("SELECT count(*) FROM branch_description"), "0");
  EXPECT_EQ(sent_events(), Events{});
}

}  // namespace
}  // namespace qm::api
