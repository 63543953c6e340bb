// The commit list and the single commit over real HTTP on a real checkout:
// limits, the "ahead" range against a base compared through its upstream,
// commits that came in through a merge, "recent" for the default branch and
// merged branches, and the id check that comes before the repository lookup.
#include "api/branches/branch_commits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/repo_writes_fixture.h"
#include "branches/commit_list.h"
#include "support/temp_dir.h"

namespace qm::api {
namespace {

using testing::GitRepo;
using testing::shell_quote;
using OrderedJson = nlohmann::ordered_json;

// Blank lines are dropped, so empty git output gives an empty vector rather than one holding an
// empty string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Every test builds this history anew and adds it to the server as demo. Expected lists come from
// running git on the same checkout, so no commit id is written down here.
class BranchCommits : public testing::RepoWritesTest {
 protected:
  // main m1..m3 with origin/main one commit further (main's upstream);
  // side off m1 with two commits; feature off m2: f1, a merge of side, f2;
  // long: 25 commits off main; merged: main~1; lonely: no common history.
  void SetUp() override {
    GitRepo origin(s_.dir() / "origin.git", false);
    // The initial branch is named outright, so the result does not depend on the git configuration
    // of the machine.
    origin.git("init -q --bare -b main");
    GitRepo demo(code() / "demo");
    for (const char* m : {"m1", "m2", "m3"}) {
      demo.write("main.txt", std::string(m) + "\n");
      demo.commit_all(m);
    }
    demo.git("remote add origin " + shell_quote(origin.path().string()));
    // The order matters: m4 is pushed with -u, which sets main's upstream and origin/main, and
    // only then is local main moved back to m3. Resetting first would leave both at the same
    // commit.
    demo.write("main.txt", "m4\n");
    demo.commit_all("m4");
    demo.git("push -q -u origin main");
    demo.git("reset -q --hard HEAD~1");

    // With main at m3, main~2 is m1 and main~1, used for feature below, is m2. side and feature
    // have therefore diverged, and the merge needs a commit of its own.
    demo.git("checkout -q -b side main~2");
    demo.write("side.txt", "s1\n");
    demo.commit_all("s1");
    demo.write("side.txt", "s1\ns2\nmore\n");
    demo.commit_all("s2");
    demo.git("checkout -q -b feature main~1");
    demo.write("f.txt", "one\ntwo\n");
    demo.commit_all("f1");
    demo.git("merge -q --no-ff -m 'merge side' side");
    demo.write("f.txt", "one\n2\nthree\n");
    demo.commit_all("f2");

    demo.git("checkout -q -b long main");
    // A variable assignment before a shell command holds for that command alone, so the fixture
    // environment is repeated for add and commit. 25 commits exceed the default limit of 20.
    testing::run_shell_ok("cd " + shell_quote(demo.path().string()) +
                          " && for i in $(seq 25); do echo $i > long.txt && " +
                          testing::git_fixture_env(demo.path().parent_path()) +
                          " git add long.txt && " +
                          testing::git_fixture_env(demo.path().parent_path()) +
                          " git -c commit.gpgsign=false commit -qm long$i; done");
    // m2 is an ancestor of main, so this branch has nothing ahead of its base.
    demo.git("branch merged main~1");
    // An orphan checkout keeps the index, so the next commit has files to record but no parent.
    demo.git("checkout -q --orphan lonely");
    demo.commit_all("alone");
    demo.git("checkout -q main");
    repo_.emplace(demo);
    ASSERT_EQ(add("demo"), "demo");
    ASSERT_TRUE(becomes_ready("demo"));
  }

  GitRepo& demo() { return *repo_; }
  OrderedJson commits(const std::string& query) {
    const auto reply = call("GET", "/api/r/demo/commits?" + query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? OrderedJson::parse(reply.body) : OrderedJson();
  }
  static std::vector<std::string> ids(const OrderedJson& list) {
    std::vector<std::string> out;
    for (const auto& c : list["commits"]) out.push_back(c["sha"]);
    return out;
  }
  // Git's own newest-n, oldest first.
  std::vector<std::string> git_log(const std::string& range, int n = 1000) {
    // git applies -n before --reverse: with 24 of 25 commits it is the oldest that falls out, not
    // the newest.
    return lines_of(demo().git("log --reverse --format=%H -n " + std::to_string(n) + " " + range));
  }

  std::optional<GitRepo> repo_;
};

TEST_F(BranchCommits, LimitsAndTruncation) {
  struct Case {
    const char* query;
    std::size_t count;
    bool truncated;
  };
  // The default of 20 and a limit of 24 both leave some of the 25 commits out; exactly 25 does not
  // count as truncated. A limit of 0 still returns one commit.
  for (const Case& c :
       {Case{"branch=long", 20, true}, Case{"branch=long&limit=0", 1, true},
        Case{"branch=long&limit=1000", 25, false}, Case{"branch=long&limit=25", 25, false},
        Case{"branch=long&limit=24", 24, true}}) {
    SCOPED_TRACE(c.query);
    const OrderedJson list = commits(c.query);
    EXPECT_EQ(list["mode"], "ahead");
    EXPECT_EQ(list["truncated"], c.truncated);
    // The newest ones, oldest first.
    EXPECT_EQ(ids(list), git_log("main..long", static_cast<int>(c.count)));
  }
  // Beyond what a fixture can hold: the limit itself.
  EXPECT_EQ(qm::branches::effective_limit(std::nullopt), 20u);
  // Both ends are clamped: 0 becomes 1, 1000 becomes 500, and 500 itself passes unchanged.
  EXPECT_EQ(qm::branches::effective_limit(0), 1u);
  EXPECT_EQ(qm::branches::effective_limit(1000), 500u);
  EXPECT_EQ(qm::branches::effective_limit(500), 500u);
}

TEST_F(BranchCommits, AheadCountsFromTheUpstreamAndMarksMergedInCommits) {
  const OrderedJson list = commits("branch=feature");
  std::vector<std::string> keys;
  // The ordered JSON type keeps the keys as they stand in the reply, so this compares their order
  // as well as their names.
  for (const auto& item : list.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"commits", "merge_base", "mode", "truncated"}));
  // This is m2, where feature left main. The range after it holds five commits: f1, s1, s2, the
  // merge and f2.
  const std::string mb = demo().git("merge-base origin/main feature");
  EXPECT_EQ(list["merge_base"], mb);
  EXPECT_EQ(list["mode"], "ahead");
  EXPECT_EQ(list["truncated"], false);
  EXPECT_EQ(ids(list), git_log(mb + "..feature"));

  // Only s1 and s2 are reached through the merge's second parent. f1, the merge itself and f2 lie
  // on the first-parent line and must not be marked.
  const std::string s1 = demo().git("rev-parse side~1"), s2 = demo().git("rev-parse side");
  for (const auto& c : list["commits"]) {
    const std::string sha = c["sha"];
    SCOPED_TRACE(c["subject"].get<std::string>());
    EXPECT_EQ(c["via_merge"], sha == s1 || sha == s2);
    // For the merge, --first-parent makes git compare with f1 instead of printing a combined diff,
    // which is the comparison the reply's figures must match.
    const std::string stat = demo().git("show --first-parent --format= --shortstat " + sha);
    // Reads one number out of git's short statistic. In "1 file changed, 2 insertions(+), 1
    // deletion(-)" the word "deletion" is found, then the comma before it, and the 1 after that
    // comma is parsed. The singular stem matches both forms, and git leaves out a zero part, hence
    // the 0.
    auto count = [&](const std::string& word) -> std::int64_t {
      const auto at = stat.find(word);
      if (at == std::string::npos) return 0;
      const auto start = stat.rfind(',', at);
      return std::stoll(stat.substr(start == std::string::npos ? 0 : start + 1));
    };
    EXPECT_EQ(c["adds"], count("insertion"));
    EXPECT_EQ(c["dels"], count("deletion"));
  }
}

TEST_F(BranchCommits, RecentForTheDefaultBranchAndMergedBranchesAheadWithABase) {
  OrderedJson list = commits("branch=main");
  EXPECT_EQ(list["mode"], "recent") << "origin/main is ahead, but main has no base of its own";
  EXPECT_EQ(ids(list), git_log("main"));
  // In this mode the merge base is the branch's own tip.
  EXPECT_EQ(list["merge_base"], demo().git("rev-parse main"));

  list = commits("branch=merged");
  EXPECT_EQ(list["mode"], "recent");
  EXPECT_EQ(ids(list), git_log("merged"));

  // A configured base takes main out of "recent". side left at m1, so side..main is m2 and m3.
  ASSERT_EQ(call("PUT", "/api/r/demo/branch-base", R"({"branch":"main","base":"side"})").status,
            200);
  list = commits("branch=main");
  EXPECT_EQ(list["mode"], "ahead");
  EXPECT_EQ(ids(list), git_log("side..main"));
  for (const auto& c : list["commits"]) EXPECT_EQ(c["via_merge"], false);
}

TEST_F(BranchCommits, NoCommonHistoryAndUnknownBranches) {
  const OrderedJson list = commits("branch=lonely");
  // Without a common ancestor the field carries the base's name instead of an id, and the range is
  // the whole branch.
  EXPECT_EQ(list["merge_base"], "origin/main");
  EXPECT_EQ(list["mode"], "ahead");
  EXPECT_EQ(ids(list), git_log("lonely"));

  // An unknown branch is git's answer; a value the option check keeps from
  // git is the client's mistake, refused alike on every route.
  const std::pair<const char*, const char*> cases[] = {
      {"nope", "git"}, {"-all", "bad_request"}, {"--output=x", "bad_request"}};
  for (const auto& [branch, kind] : cases) {
    SCOPED_TRACE(branch);
    const auto reply = call("GET", std::string("/api/r/demo/commits?branch=") + branch);
    EXPECT_EQ(OrderedJson::parse(reply.body)["kind"], kind) << reply.body;
  }
  // Had --output=x reached git log as an option, git would have written its output to a file of
  // that name.
  EXPECT_FALSE(std::filesystem::exists(demo().path() / "x"));
}

TEST_F(BranchCommits, OneCommitByItsId) {
  // Two fail on a non-hexadecimal character, while abc12 and the last one are hexadecimal
  // throughout and fail on length. The request for repository x gets the same answer, so the id is
  // checked before the repository is looked up.
  for (const char* target :
       {"/api/r/demo/commit?sha=abc12", "/api/r/demo/commit?sha=HEAD", "/api/r/x/commit?sha=abc12",
        "/api/r/demo/commit?sha=abcdefg",
        "/api/r/demo/"
        "commit?sha=0000000000000000000000000000000000000000000000000000000000000000a"}) {
    SCOPED_TRACE(target);
    const auto reply = call("GET", target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"({"detail":"commit must be a hexadecimal object ID","kind":"bad_request"})");
  }
  // Seven digits pass the format check, so the failure comes from git, which has no such object.
  EXPECT_EQ(OrderedJson::parse(call("GET", "/api/r/demo/commit?sha=0000000").body)["kind"], "git");

  // feature's tip is f2, so its first parent is the merge. The request abbreviates the id to 12
  // digits and the reply must give it in full.
  const std::string merge = demo().git("rev-parse feature~1");
  const auto reply = call("GET", "/api/r/demo/commit?sha=" + merge.substr(0, 12));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const OrderedJson commit = OrderedJson::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& item : commit.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sha", "short", "author", "date", "subject", "body",
                                            "adds", "dels", "parents", "via_merge"}));
  EXPECT_EQ(commit["sha"], merge);
  EXPECT_EQ(commit["subject"], "merge side");
  EXPECT_EQ(commit["parents"].size(), 2u);
  EXPECT_EQ(commit["via_merge"], false);
  EXPECT_EQ(commit["adds"], 3);  // the merge against its first parent: side's lines
}

}  // namespace
}  // namespace qm::api
