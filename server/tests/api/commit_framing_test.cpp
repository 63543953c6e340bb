// Every route that shows a commit read from git, over real HTTP on a checkout
// whose commits' subjects, bodies and author hold every control byte, a bare
// CR, invalid UTF-8 and the separators of git's old output spelling whole
// extra records and fields: each record reads back field for field as git
// prints each field alone, one record per commit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/repo_writes_fixture.h"
#include "base/utf8.h"
#include "support/hostile_commits.h"

namespace qm::api {
namespace {

using testing::GitRepo;
using testing::shell_quote;
using OrderedJson = nlohmann::ordered_json;

class CommitFraming : public testing::RepoWritesTest {
 protected:
  // main: root; hostile: the two hostile commits on root, main as its
  // upstream; controls: the first of them. HEAD stays on main.
  void SetUp() override {
    repo_.emplace(code() / "h");
    repo_->write("a.txt", "a\n");
    root_ = repo_->commit_all("root");
    hostile_ = testing::add_hostile_commits(*repo_, "hostile");
    repo_->git("branch controls " + hostile_.controls);
    repo_->git("branch -q --set-upstream-to=main hostile");
    ASSERT_EQ(add("h"), "h");
    ASSERT_TRUE(becomes_ready("h"));
  }

  OrderedJson get(const std::string& target) {
    const auto reply = call("GET", "/api/r/h/" + target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return reply.status == 200 ? OrderedJson::parse(reply.body) : OrderedJson();
  }

  // The commit record as the routes write it, each field from git alone.
  OrderedJson record(const std::string& id) const {
    const testing::GitCommitFields f = testing::git_commit_fields(*repo_, id);
    // The first commit adds hostile.txt; the second rewrites its one line.
    const bool forged = id == hostile_.forged;
    return OrderedJson{{"sha", f.sha},         {"short", f.short_id}, {"author", f.author},
                {"date", f.date},       {"subject", f.subject}, {"body", f.body},
                {"adds", 1},            {"dels", forged ? 1 : 0}, {"parents", f.parents},
                {"via_merge", false}};
  }

  // What git prints for one atom of one branch alone.
  std::string atom(const std::string& format, const std::string& branch) const {
    return base::lossy_utf8(
        repo_->git("for-each-ref --format=" + shell_quote(format) + " refs/heads/" + branch));
  }
  OrderedJson branch_row(const std::string& name, int ahead, const std::optional<std::string>& upstream) const {
    OrderedJson row = {{"name", name},
                {"sha", atom("%(objectname)", name)},
                {"short", atom("%(objectname:short)", name)},
                {"subject", atom("%(subject)", name)},
                {"author", atom("%(authorname)", name)},
                {"date", atom("%(committerdate:iso-strict)", name)},
                {"ahead", ahead},
                {"behind", 0}};
    if (upstream) row["upstream"] = *upstream;
    row["is_base"] = name == "main";
    row["is_current"] = name == "main";
    return row;
  }

  std::optional<GitRepo> repo_;
  std::string root_;
  testing::HostileCommits hostile_;
};

TEST_F(CommitFraming, TheFixtureHoldsTheBytesTheRoutesMustCarry) {
  const OrderedJson controls = record(hostile_.controls);
  const std::string subject = controls["subject"];
  EXPECT_NE(subject.find("\x01\x02"), std::string::npos);
  EXPECT_NE(subject.find("\x1e\x1f"), std::string::npos);
  EXPECT_NE(subject.find("bare\rCR"), std::string::npos);
  EXPECT_NE(subject.find("\xEF\xBF\xBD"), std::string::npos);  // invalid UTF-8 as U+FFFD
  EXPECT_NE(controls["body"].get<std::string>().find("\x09\x0a\x0b"), std::string::npos);
  EXPECT_EQ(controls["parents"], OrderedJson::array({root_}));
}

TEST_F(CommitFraming, BranchRowsKeepEveryField) {
  const OrderedJson list = get("branches");
  ASSERT_EQ(list["branches"].size(), 3u) << list.dump();
  EXPECT_EQ(list["branches"][0], branch_row("main", 0, std::nullopt));
  EXPECT_EQ(list["branches"][1], branch_row("controls", 1, std::nullopt));
  EXPECT_EQ(list["branches"][2], branch_row("hostile", 2, "main"));
}

TEST_F(CommitFraming, CommitListsHoldOneRecordPerCommit) {
  const OrderedJson list = get("commits?branch=hostile");
  EXPECT_EQ(list["mode"], "ahead");
  EXPECT_EQ(list["merge_base"], root_);
  EXPECT_EQ(list["commits"], OrderedJson::array({record(hostile_.controls), record(hostile_.forged)}));

  // The branch view lists the same commits.
  const OrderedJson view = get("diff?kind=branch&key=hostile");
  EXPECT_EQ(view["commits"], OrderedJson::array({record(hostile_.controls), record(hostile_.forged)}));
}

TEST_F(CommitFraming, OneCommitReadsBackWholeThroughEveryRoute) {
  for (const std::string& id : {hostile_.controls, hostile_.forged}) {
    SCOPED_TRACE(id);
    const OrderedJson want = record(id);
    EXPECT_EQ(get("commit?sha=" + id), want);
    EXPECT_EQ(get("commit/preview?sha=" + id)["info"], want);
    const OrderedJson view = get("diff?kind=commit&key=" + id);
    EXPECT_EQ(view["commits"], OrderedJson::array({want}));
    EXPECT_EQ(view["base"], want["parents"][0]);
  }
}

}  // namespace
}  // namespace qm::api
