// The branch list and the comparison bases over real HTTP, on real checkouts
// watched by the real registry: the reply's keys and values, the memo (counted
// in git processes by a recording git on PATH), and the base writes with their
// one "comparison_base_changed" frame on a real /ws client.
#include "api/branches/branches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "support/exec_fake_programs.h"
#include "support/git_recorder.h"
#include "support/ws_client.h"

namespace qm::api {
namespace {

using testing::GitRepo;
using testing::shell_quote;
using Events = std::vector<std::string>;
using OrderedJson = nlohmann::ordered_json;

// Builds a real git history for each test, registers it as demo and waits until the server reports
// it ready, so requests meet a checkout that is already watched. Tests then read through get_list,
// write through put_base, change git directly through demo(), and seed or inspect rows with sql
// and sql_value. Frames are compared with sent_events, which hands over what was sent since its
// last call, so a test has to drain it before the step it wants to measure.
class BranchesApi : public testing::RepoWritesTest {
 protected:
  // code/demo: main (default) with two commits; feature off the first with
  // one commit, pushed with -u to a bare origin and checked out; alpha off main.
  void SetUp() override {
    GitRepo origin(s_.dir() / "origin.git", false);
    // Naming the first branch here keeps the result independent of the machine's
    // init.defaultBranch setting.
    origin.git("init -q --bare -b main");
    GitRepo demo(code() / "demo");
    demo.write("a.txt", "1\n");
    demo.commit_all("first");
    demo.write("a.txt", "2\n");
    demo.commit_all("second");
    demo.git("branch alpha");
    // Starting one commit back makes the two branches diverge: main has "second", which feature
    // lacks, and feature gains "feature work". That is where the ahead 1 and behind 1 in the list
    // test come from.
    demo.git("checkout -q -b feature HEAD~1");
    demo.write("f.txt", "f\n");
    demo.commit_all("feature work");
    demo.git("remote add origin " + shell_quote(origin.path().string()));
    // With -u both pushed branches get an upstream; alpha is not pushed, so it serves as the row
    // without one.
    demo.git("push -q -u origin main feature");
    repo_.emplace(demo);
    ASSERT_EQ(add("demo"), "demo");
    ASSERT_TRUE(becomes_ready("demo"));
    // Throws away whatever registration announced, so a test's first sent_events holds frames of
    // its own writes.
    sent_events();
  }

  GitRepo& demo() { return *repo_; }
  // Parsed as ordered_json, so comparing two replies also compares the order of their keys. A
  // status other than 200 is recorded as a failure but does not stop the parse.
  OrderedJson get_list() {
    const auto reply = call("GET", "/api/r/demo/branches");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return OrderedJson::parse(reply.body);
  }
  testing::HttpReply put_base(const std::string& body) {
    return call("PUT", "/api/r/demo/branch-base", body);
  }
  std::string id_of(const std::string& rev) { return demo().git("rev-parse " + rev); }
  // Seeds a description, an activity time and a base for one branch, bypassing the API and its
  // check that the branch exists in git. The repo id comes from a SELECT on the slug, so without a
  // demo row nothing would be inserted. The name is pasted into the SQL text as it stands and must
  // not contain a single quote.
  void insert_notes(const std::string& branch) {
    for (const char* statement :
         {"INSERT INTO branch_description (repo_id, branch, body, author, updated_at) SELECT id, "
          "'{b}', 'x', 'agent', 'now' FROM repo WHERE slug = 'demo'",
          "INSERT INTO branch_activity (repo_id, branch, touched_at) SELECT id, '{b}', "
          "1700000000123 FROM repo WHERE slug = 'demo'",
          "INSERT INTO branch_base (repo_id, branch, base, updated_at) SELECT id, '{b}', 'main', "
          "'now' FROM repo WHERE slug = 'demo'"}) {
      std::string text = statement;
      // 3 is the length of {b}. Each statement holds the placeholder once, so one replacement is
      // enough; a statement without it would make replace throw, because find returns npos.
      text.replace(text.find("{b}"), 3, branch);
      sql(text);
    }
  }
  // Whether the calls list the local branches (a memo miss).
  static bool listed(const std::vector<testing::GitCall>& calls) {
    // Both words must occur in the same call: a for-each-ref over other refs does not count as
    // listing the local branches.
    for (const auto& c : calls)
      if (std::find(c.args.begin(), c.args.end(), "refs/heads") != c.args.end() &&
          std::find(c.args.begin(), c.args.end(), "for-each-ref") != c.args.end())
        return true;
    return false;
  }

  std::optional<GitRepo> repo_;
};

TEST_F(BranchesApi, TheListHasItsKeysInOrderAndGitsValues) {
  const OrderedJson list = get_list();
  std::vector<std::string> keys;
  for (const auto& item : list.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"branches", "default_branch", "default_branch_is_override",
                                      "current_branch", "head", "described_branches",
                                      "branch_activity", "operation", "branch_bases"}));
  EXPECT_EQ(list["default_branch"], "main");
  EXPECT_EQ(list["default_branch_is_override"], false);
  EXPECT_EQ(list["current_branch"], "feature");
  EXPECT_EQ(list["head"], id_of("feature"));
  EXPECT_EQ(list["described_branches"], OrderedJson::array());
  EXPECT_EQ(list["branch_activity"], OrderedJson::object());
  EXPECT_TRUE(list["operation"].is_null());
  EXPECT_EQ(list["branch_bases"], OrderedJson::object());

  const std::string feature = id_of("feature");
  // Each expected value is asked of git separately, so a mistake in how the server splits one
  // combined listing cannot hide in the expectation. The first commit is shared with main, hence
  // one commit on each side.
  const OrderedJson want_feature = {{"name", "feature"},
                             {"sha", feature},
                             {"short", demo().git("rev-parse --short feature")},
                             {"subject", "feature work"},
                             {"author", demo().git("log -1 --format=%an feature")},
                             {"date", demo().git("log -1 --format=%cI feature")},
                             {"ahead", 1},
                             {"behind", 1},
                             {"upstream", "origin/feature"},
                             {"upstream_sha", id_of("origin/feature")},
                             {"is_base", false},
                             {"is_current", true}};
  // Stops the test on a wrong count, since the rows are read by index below.
  ASSERT_EQ(list["branches"].size(), 3u);
  // The default branch leads the list even though feature is checked out. The memo test finds
  // feature in this place once an override has made it the default.
  EXPECT_EQ(list["branches"][0]["name"], "main");
  EXPECT_EQ(list["branches"][0]["ahead"], 0);
  EXPECT_EQ(list["branches"][0]["is_base"], true);
  EXPECT_EQ(list["branches"][1], want_feature);  // key order included
  // No upstream: both keys left out, never null.
  EXPECT_EQ(list["branches"][2]["name"], "alpha");
  EXPECT_FALSE(list["branches"][2].contains("upstream"));
  EXPECT_FALSE(list["branches"][2].contains("upstream_sha"));
}

TEST_F(BranchesApi, NotesOfBranchesGoneFromGitStayListed) {
  // "gone" never exists in git while alpha does, so the reply must take these three members from
  // the database without filtering them by the branch list.
  insert_notes("gone");
  insert_notes("alpha");
  // Order is not part of the reply: compared as sets.
  const nlohmann::json list = nlohmann::json::parse(call("GET", "/api/r/demo/branches").body);
  auto described = list["described_branches"].get<std::vector<std::string>>();
  std::sort(described.begin(), described.end());
  EXPECT_EQ(described, (std::vector<std::string>{"alpha", "gone"}));
  EXPECT_EQ(list["branch_activity"],
            (nlohmann::json{{"alpha", 1700000000123}, {"gone", 1700000000123}}));
  EXPECT_EQ(list["branch_bases"], (nlohmann::json{{"alpha", "main"}, {"gone", "main"}}));
}

TEST_F(BranchesApi, DetachedAndUnbornHeads) {
  // Detaching at main's commit keeps a commit id in head but leaves no branch current, so even
  // main's row has is_current false.
  demo().git("checkout -q --detach main");
  OrderedJson list = get_list();
  EXPECT_TRUE(list["current_branch"].is_null());
  EXPECT_EQ(list["head"], id_of("main"));
  for (const auto& row : list["branches"]) EXPECT_EQ(row["is_current"], false) << row;

  // HEAD names a branch without commits, and no branch has any.
  demo().git("checkout -q --orphan fresh");
  // -D skips git's merged check, which an unborn HEAD could not satisfy. After the loop HEAD still
  // names fresh, so current_branch is set while head is an empty string rather than null.
  for (const char* name : {"main", "feature", "alpha"})
    demo().git(std::string("branch -q -D ") + name);
  list = get_list();
  EXPECT_EQ(list["branches"], OrderedJson::array());
  EXPECT_EQ(list["current_branch"], "fresh");
  EXPECT_EQ(list["head"], "");
}

TEST_F(BranchesApi, AConflictedMergeIsTheOperation) {
  demo().write("a.txt", "feature's\n");
  demo().commit_all("feature edits a");
  // The merge base has "1" in a.txt, main turned that line into "2" and feature into "feature's",
  // so git cannot merge it. The merge exits with an error, which is why it goes through try_git.
  demo().try_git("merge -q main");
  const OrderedJson list = get_list();
  ASSERT_TRUE(list["operation"].is_object()) << list.dump();
  EXPECT_EQ(list["operation"]["kind"], "merge");
  EXPECT_EQ(list["operation"]["label"], "Merge in progress");
  // value() falls back to an empty string, so a missing message fails the comparison and prints
  // the reply instead of throwing.
  EXPECT_NE(list["operation"].value("message", "").find("Merge branch 'main'"), std::string::npos)
      << list.dump();
}

TEST_F(BranchesApi, AnUnknownSlugIsNotFound) {
  for (const char* target : {"/api/r/x/branches", "/api/r/x/branch-base?branch=main"}) {
    const auto reply = call("GET", target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"detail":"no such repo 'x'","kind":"not_found"})");
  }
}

TEST_F(BranchesApi, TheMemoAnswersUntilARefOrTheDefaultBranchMoves) {
  testing::GitRecorder recorder;
  // The recording git must be on PATH before the first listing, and it stays there until the end
  // of the test, so the server's git processes are counted from here on.
  testing::ScopedPath path(recorder.bin_dir());
  const OrderedJson first = get_list();

  // Taken after the first listing, which fills the memo; the next one must return the same reply
  // with this count unchanged.
  std::size_t before = recorder.started();
  EXPECT_EQ(get_list(), first);
  EXPECT_EQ(recorder.started(), before) << "a memo hit starts no git process";

  // A base stored in between shows without a listing.
  ASSERT_EQ(put_base(R"({"branch":"alpha","base":"feature"})").status, 200);
  // Read again after the PUT, because git processes started by the write itself must not be
  // charged to the listing that follows.
  before = recorder.started();
  EXPECT_EQ(get_list()["branch_bases"], (OrderedJson{{"alpha", "feature"}}));
  EXPECT_EQ(recorder.started(), before);

  struct Move {
    const char* name;
    std::function<void()> act;
  };
  // The moves build on each other and must keep their order. The commit lands on feature,
  // update-ref then points origin/main at that new commit, the switch makes alpha current, and the
  // override makes feature the default; the checks after the loop rely on this final state.
  const std::vector<Move> moves = {
      {"a commit", [&] { demo().commit_all("more"); }},
      {"a remote-tracking ref", [&] { demo().git("update-ref refs/remotes/origin/main HEAD"); }},
      {"a switch", [&] { demo().git("switch -q alpha"); }},
      {"a default-branch override",
       [&] {
         // ASSERT_EQ returns from the function it stands in, here only the lambda, so a failure is
         // recorded but the loop goes on.
         ASSERT_EQ(call("PUT", "/api/repos/demo/default-branch", R"({"branch":"feature"})").status,
                   200);
       }},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    m.act();
    // Counted after the move, since the move runs git too. Slicing the calls from this index
    // leaves those made since the listing began.
    const std::size_t from = recorder.calls().size();
    get_list();
    const auto calls = recorder.calls();
    EXPECT_TRUE(listed({calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end()}));
    // The listing above must have refilled the memo, so a second one without a move in between
    // starts nothing.
    const std::size_t again = recorder.started();
    get_list();
    EXPECT_EQ(recorder.started(), again);
  }
  const OrderedJson last = get_list();
  EXPECT_EQ(last["default_branch"], "feature");
  EXPECT_EQ(last["default_branch_is_override"], true);
  EXPECT_EQ(last["current_branch"], "alpha");
  EXPECT_EQ(last["branches"][0]["name"], "feature");
}

TEST_F(BranchesApi, SettingABaseTrimsStoresAndAnnouncesOnce) {
  // Connected before the first write, so that write's frame reaches it.
  testing::WsClient client(s_.port());
  ASSERT_TRUE(client.connected());

  const auto reply = put_base(R"({"branch":"feature","base":"  main "})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"base":"main"})");
  EXPECT_EQ(sql_value("SELECT count(*) FROM branch_base"), "1");
  EXPECT_EQ(sql_value("SELECT base FROM branch_base WHERE branch = 'feature'"), "main");
  // The frame names the repository and the branch but not the new base; a client that wants the
  // value has to read it.
  const std::string want = R"({"type":"comparison_base_changed","slug":"demo","branch":"feature"})";
  EXPECT_EQ(sent_events(), Events{want});
  auto frame = client.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, want);

  // The next frame is the next write's: the first write sent exactly one.
  ASSERT_EQ(put_base(R"({"branch":"alpha","base":"origin/main"})").body,
            R"({"base":"origin/main"})");
  frame = client.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, R"({"type":"comparison_base_changed","slug":"demo","branch":"alpha"})");

  // GET reads the row as stored; it needs no branch in git.
  EXPECT_EQ(call("GET", "/api/r/demo/branch-base?branch=feature").body, R"({"base":"main"})");
  EXPECT_EQ(call("GET", "/api/r/demo/branch-base?branch=nowhere").body, R"({"base":null})");
  insert_notes("gone");
  EXPECT_EQ(call("GET", "/api/r/demo/branch-base?branch=gone").body, R"({"base":"main"})");
}

TEST_F(BranchesApi, RefusedBasesChangeNothingAndAnnounceNothing) {
  // Leaves a known row behind, so the final query can tell an untouched base from one that a
  // refused write replaced or cleared.
  ASSERT_EQ(put_base(R"({"branch":"feature","base":"alpha"})").status, 200);
  sent_events();
  struct Case {
    const char* body;
    const char* detail;
  };
  // The base is trimmed before it is compared and looked up: " feature\t" equals the branch
  // itself, and " nope " is reported without its spaces. A full ref name is not accepted as a
  // base. The branch is checked even when the base is null or left out, and origin/main, accepted
  // as a base in the test above, is refused as a branch.
  for (const Case& c : {
           Case{R"({"branch":"feature","base":" feature\t"})",
                "a branch cannot be based on itself"},
           Case{R"({"branch":"feature","base":" nope "})", "no such branch 'nope'"},
           Case{R"({"branch":"feature","base":"refs/heads/main"})",
                "no such branch 'refs/heads/main'"},
           Case{R"({"branch":"nope","base":"main"})", "no such branch 'nope'"},
           Case{R"({"branch":"nope","base":null})", "no such branch 'nope'"},
           Case{R"({"branch":"origin/main"})", "no such branch 'origin/main'"},
       }) {
    SCOPED_TRACE(c.body);
    const auto reply = put_base(c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, std::string(R"({"detail":")") + c.detail + R"(","kind":"bad_request"})");
  }
  EXPECT_EQ(sent_events(), Events{});
  // group_concat joins all rows into one string, so this also proves that no second row was added.
  EXPECT_EQ(sql_value("SELECT group_concat(branch || '=' || base) FROM branch_base"),
            "feature=alpha");
}

TEST_F(BranchesApi, AnEmptyBaseClearsTheRowAndStillAnnounces) {
  const std::string changed =
      R"({"type":"comparison_base_changed","slug":"demo","branch":"feature"})";
  // Null, a missing member, an empty string and blanks alone all mean "no base".
  for (const char* body :
       {R"({"branch":"feature","base":null})", R"({"branch":"feature"})",
        R"({"branch":"feature","base":""})", R"({"branch":"feature","base":"  "})"}) {
    SCOPED_TRACE(body);
    // Stored anew in each round, so every spelling has a row to clear; its frame is then drained
    // so the clearing's own frame stands alone.
    ASSERT_EQ(put_base(R"({"branch":"feature","base":"main"})").status, 200);
    sent_events();
    const auto reply = put_base(body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"base":null})");
    EXPECT_EQ(sql_value("SELECT count(*) FROM branch_base"), "0");
    EXPECT_EQ(sent_events(), Events{changed});
    // Clearing what is not there is no error.
    EXPECT_EQ(put_base(body).body, R"({"base":null})");
    // The second clearing finds no row and still sends its frame: the announcement does not depend
    // on whether anything changed.
    EXPECT_EQ(sent_events(), Events{changed});
  }
}

}  // namespace
}  // namespace qm::api
