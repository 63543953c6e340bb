// View resolution against a real repository built by script (null global
// configuration, fixed dates, TZ=UTC) and the server's real main database:
// every kind, the comparison ref's upstream rule, and the errors in their order.
#include "views/resolve.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "api/api_server.h"
#include "base/api_error.h"
#include "support/exec_fake_programs.h"
#include "support/git_fixture.h"
#include "support/git_recorder.h"
#include "support/wait.h"

namespace qm::views {
namespace {

using testing::GitRepo;

class Resolve : public ::testing::Test {
 protected:
  // main: m1 (a.txt) - m2; feature from m1: f1; develop at m1 with d1;
  // lonely: an orphan history. origin/main tracks main and is level with it.
  void SetUp() override {
    testing::use_fixture_git_environment();
    repo_.write("a.txt", "one\n");
    m1_ = repo_.commit_all("m1");
    repo_.write("a.txt", "two\n");
    m2_ = repo_.commit_all("m2");
    repo_.git("checkout -q -b feature " + m1_);
    repo_.write("f.txt", "f\n");
    f1_ = repo_.commit_all("f1");
    repo_.git("checkout -q -b develop " + m1_);
    repo_.write("d.txt", "d\n");
    d1_ = repo_.commit_all("d1");
    repo_.git("checkout -q --orphan lonely");
    repo_.write("l.txt", "l\n");
    l1_ = repo_.commit_all("l1");
    repo_.git("checkout -q main");
    repo_.git("config remote.origin.url /nowhere");
    repo_.git("config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'");
    repo_.git("config branch.main.remote origin");
    repo_.git("config branch.main.merge refs/heads/main");
    repo_.git("update-ref refs/remotes/origin/main " + m2_);

    state::RepoState::Init init;
    init.slug = init.name = init.rel_path = "r";
    init.path = repo_.path();
    init.id = 1;
    init.cache_bytes = 1 << 20;
    state_ = std::make_shared<state::RepoState>(std::move(init));
    state_->set_default_branch("main");
    sql("INSERT INTO repo (id, slug, source_id, rel_path, display_name, created_at) "
        "VALUES (1, 'r', 1, 'r', 'r', 't')");
  }

  void sql(const std::string& statement) { f_.state()->db.conn()->exec(statement); }

  ResolvedView resolve(const std::string& kind, const std::string& key,
                       std::optional<std::string> branch = std::nullopt) {
    return resolve_view(*state_, view_ref_from_query(kind, key, std::move(branch)),
                        *f_.state()->db.pool);
  }
  // The error resolution throws, or a failure when it does not throw.
  ApiError error_of(const std::string& kind, const std::string& key,
                    std::optional<std::string> branch = std::nullopt) {
    try {
      resolve(kind, key, std::move(branch));
    } catch (const ApiError& e) {
      return e;
    }
    ADD_FAILURE() << kind << " " << key << " resolved";
    return ApiError::internal("resolved");
  }

  testing::ApiServer f_;
  GitRepo repo_{f_.dir() / "r"};
  std::shared_ptr<state::RepoState> state_;
  std::string m1_, m2_, f1_, d1_, l1_;
};

TEST_F(Resolve, BranchComparesWithTheUpstreamOnlyWhileItHoldsTheBranch) {
  ResolvedView level = resolve("branch", "feature", "ignored");
  EXPECT_EQ(level.key, "feature");
  EXPECT_EQ(level.branch, "feature");
  EXPECT_EQ(level.kind, ViewKind::Branch);
  EXPECT_EQ(level.head, f1_);
  EXPECT_EQ(level.base, m1_);
  EXPECT_EQ(level.compare_branch, "origin/main");

  // origin/main moves ahead: local main is behind it.
  repo_.git("checkout -q -b ahead main");
  repo_.write("a.txt", "three\n");
  const std::string m3 = repo_.commit_all("m3");
  repo_.git("checkout -q main");
  repo_.git("update-ref refs/remotes/origin/main " + m3);
  EXPECT_EQ(resolve("branch", "feature").compare_branch, "origin/main");

  // main gets a commit of its own: it no longer lags, it is compared itself.
  repo_.write("a.txt", "mine\n");
  repo_.commit_all("m4");
  const ResolvedView diverged = resolve("branch", "feature");
  EXPECT_EQ(diverged.compare_branch, "main");
  EXPECT_EQ(diverged.base, m1_);
}

TEST_F(Resolve, BranchWithAStoredBaseAndWithoutCommonHistory) {
  repo_.git("checkout -q -b topic develop");
  repo_.write("t.txt", "t\n");
  const std::string t1 = repo_.commit_all("t1");
  repo_.git("checkout -q main");
  sql("INSERT INTO branch_base VALUES (1, 'topic', 'develop', 't')");
  const ResolvedView stored = resolve("branch", "topic");
  EXPECT_EQ(stored.compare_branch, "develop");
  EXPECT_EQ(stored.head, t1);
  EXPECT_EQ(stored.base, d1_);

  // No merge base: the comparison commit itself.
  const ResolvedView unrelated = resolve("branch", "lonely");
  EXPECT_EQ(unrelated.head, l1_);
  EXPECT_EQ(unrelated.base, m2_);
}

TEST_F(Resolve, CommitsPairsRangesTreesAndCheckouts) {
  const ResolvedView commit = resolve("commit", "feature", "feature");
  EXPECT_EQ(commit.key, f1_);
  EXPECT_EQ(commit.head, f1_);
  EXPECT_EQ(commit.base, std::nullopt);
  EXPECT_EQ(commit.branch, "feature");

  const ResolvedView pair = resolve("branch_pair", "main..feature", "other");
  EXPECT_EQ(pair.key, "main..feature");
  EXPECT_EQ(pair.branch, "feature");
  EXPECT_EQ(pair.head, f1_);
  EXPECT_EQ(pair.base, m1_);
  const ResolvedView same = resolve("commit_pair", "main..main");
  EXPECT_EQ(same.head, m2_);
  EXPECT_EQ(same.base, m2_);
  EXPECT_EQ(resolve("commit_pair", "main..lonely").base, m2_);

  const ResolvedView range = resolve("range", m1_.substr(0, 9) + "..main", "main");
  EXPECT_EQ(range.key, m1_ + ".." + m2_);
  EXPECT_EQ(range.head, m2_);
  EXPECT_EQ(range.base, m1_);
  EXPECT_EQ(range.branch, "main");

  const ResolvedView tree_default = resolve("tree", "", "x");
  EXPECT_EQ(tree_default.key, "branch:main");
  EXPECT_EQ(tree_default.branch, "main");
  EXPECT_EQ(tree_default.head, m2_);
  EXPECT_EQ(resolve("tree", "branch:feature").key, "branch:feature");
  const ResolvedView tree_commit = resolve("tree", "feature~0", "x");
  EXPECT_EQ(tree_commit.key, f1_);
  EXPECT_EQ(tree_commit.branch, std::nullopt);

  const ResolvedView disk = resolve("disk", "junk", "x");
  EXPECT_EQ(disk.key, "");
  EXPECT_EQ(disk.branch, std::nullopt);
  EXPECT_EQ(disk.head, std::nullopt);
}

TEST_F(Resolve, WorkingAndDiskViewsRunNoGit) {
  // A checkout that does not exist: any git run would fail.
  state::RepoState::Init init;
  init.slug = init.name = init.rel_path = "gone";
  init.path = f_.dir() / "no-such-checkout";
  auto gone = std::make_shared<state::RepoState>(std::move(init));
  const ResolvedView working =
      resolve_view(*gone, view_ref_from_query("working", "wt/missing", "b"), *f_.state()->db.pool);
  EXPECT_EQ(working.key, "wt/missing");
  EXPECT_EQ(working.branch, "b");
  EXPECT_EQ(working.head, std::nullopt);
  EXPECT_EQ(working.base, std::nullopt);
  EXPECT_EQ(resolve_view(*gone, view_ref_from_query("disk", "x", {}), *f_.state()->db.pool).key,
            "");
}

TEST_F(Resolve, ErrorsInTheirOrder) {
  struct Case {
    std::string kind, key;
    std::optional<std::string> branch;
    ApiError::Kind error;
    std::function<bool(const std::string&)> text_ok;
  };
  auto is = [](std::string want) { return [want](const std::string& t) { return t == want; }; };
  auto mentions = [](std::string part) {
    return [part](const std::string& t) { return t.find(part) != std::string::npos; };
  };
  const Case cases[] = {
      {"Branch", "main", {}, ApiError::Kind::BadRequest, is("unknown view kind 'Branch'")},
      {" branch", "main", {}, ApiError::Kind::BadRequest, is("unknown view kind ' branch'")},
      {"commit_pair", "main", {}, ApiError::Kind::BadRequest, is("expected 'a..b', got 'main'")},
      // b is resolved first, so a bad b is named even when a is bad too.
      {"branch_pair",
       "nope-a..nope-b",
       {},
       ApiError::Kind::Git,
       mentions(" nope-b^{commit} failed")},
      {"range",
       "main..main",
       {},
       ApiError::Kind::BadRequest,
       is("empty range \u2014 both ends are the same commit")},
      // Not reachable is checked before the order of the ends.
      {"range", "feature..main", "develop", ApiError::Kind::BadRequest,
       is("'main' is not reachable from branch 'develop'")},
      {"range",
       "main.." + std::string("feature"),
       {},
       ApiError::Kind::BadRequest,
       is("'main' is not an ancestor of 'feature' \u2014 the range is inverted")},
      {"range", "main...feature", {}, ApiError::Kind::Git, mentions(" .feature^{commit} failed")},
      // The ends are resolved at once, yet a bad a is named first, as when
      // they were resolved in order; a bad b alone is named too.
      {"range", "nope-a..nope-b", {}, ApiError::Kind::Git, mentions(" nope-a^{commit} failed")},
      {"range", "main..nope-b", {}, ApiError::Kind::Git, mentions(" nope-b^{commit} failed")},
      {"commit_pair", "nope-a..main", {}, ApiError::Kind::Git, mentions(" nope-a^{commit} failed")},
      {"tree", "branch:", {}, ApiError::Kind::Git, mentions(" ^{commit} failed")},
      // Kept from git by the option check: the client's mistake, not git's.
      {"commit",
       "-x",
       {},
       ApiError::Kind::BadRequest,
       is("refusing to pass \"-x\" to git: a value that begins with '-' is an option, not a "
          "revision")},
      {"branch", "nope", {}, ApiError::Kind::Git, mentions("nope")},
  };
  for (const Case& c : cases) {
    const ApiError e = error_of(c.kind, c.key, c.branch);
    EXPECT_EQ(e.kind(), c.error) << c.kind << " " << c.key << ": " << e.text();
    EXPECT_TRUE(c.text_ok(e.text())) << c.kind << " " << c.key << ": " << e.text();
  }
}

// A tag is read from the refs files, loose or packed, as a branch is: its
// object is peeled by git once, and a view keyed by it is resolved again
// without git, however often, until the tag names another object. A tag of a
// tree fails with git's error by name, as before.
TEST_F(Resolve, ViewsKeyedByATagAskGitOncePerTagObject) {
  repo_.git("tag -a v1 -m one " + m1_);
  repo_.git("tag -a v1-again -m again v1");  // a tag of a tag
  repo_.git("tag light " + m2_);
  repo_.git("tag leafless " + m2_ + "^{tree}");
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "loose");
    if (packed) repo_.git("pack-refs --all");
    const auto resolve_all = [&] {
      const ResolvedView range = resolve("range", "v1..light", "main");
      EXPECT_EQ(range.key, m1_ + ".." + m2_);
      EXPECT_EQ(resolve("commit", "v1-again").head, m1_);
      EXPECT_EQ(resolve("tree", "light").head, m2_);
      EXPECT_EQ(resolve("commit_pair", "v1..light").base, m1_);
    };
    resolve_all();
    testing::GitRecorder recorder;
    testing::ScopedPath path(recorder.bin_dir());
    resolve_all();
    resolve_all();
    EXPECT_EQ(recorder.calls().size(), 0u);

    const ApiError leafless = error_of("commit", "leafless");
    EXPECT_EQ(leafless.kind(), ApiError::Kind::Git);
    EXPECT_NE(leafless.text().find("leafless^{commit}"), std::string::npos) << leafless.text();
  }

  // Moved to another object: read afresh, peeled once more.
  repo_.git("tag -f -a v1 -m moved " + m2_);
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  EXPECT_EQ(resolve("commit", "v1").head, m2_);
  EXPECT_EQ(resolve("commit", "v1").head, m2_);
  EXPECT_EQ(recorder.calls().size(), 1u);
}

// Steps that do not need each other's answer run side by side: each stage is
// held in the recording git until both of its processes have started, which a
// resolution asking one after the other never reaches.
TEST_F(Resolve, IndependentGitStepsRunSideBySide) {
  repo_.git("checkout -q -b later develop");
  repo_.write("l2.txt", "later\n");
  const std::string later = repo_.commit_all("later");
  repo_.git("checkout -q -b beyond");
  repo_.write("l3.txt", "beyond\n");
  repo_.commit_all("beyond");
  repo_.git("checkout -q main");
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  const auto both_held = [&](const std::string& arg, auto resolve_it) {
    recorder.hold_calls_with(arg);
    auto resolved = std::async(std::launch::async, resolve_it);
    const bool together = testing::eventually([&] { return recorder.held() == 2; });
    EXPECT_TRUE(together) << arg << ": " << recorder.held() << " held";
    recorder.release();
    return resolved.get();
  };

  // A range of two ids: both are resolved at once, then its order checked.
  const ResolvedView ids =
      both_held("--verify", [&] { return resolve("range", m1_ + ".." + m2_); });
  EXPECT_EQ(ids.key, m1_ + ".." + m2_);
  EXPECT_EQ(ids.base, m1_);
  EXPECT_EQ(ids.head, m2_);

  // A range of two branches (read from the refs files) on a branch beyond its
  // end: both ancestry questions at once.
  const ResolvedView names =
      both_held("--is-ancestor", [&] { return resolve("range", "develop..later", "beyond"); });
  EXPECT_EQ(names.key, d1_ + ".." + later);

  // A branch view: the upstream of main is asked beside the merge base with
  // main itself. origin/main holds main, so it is the comparison ref, and its
  // merge base (the same commit here) is taken as before.
  const ResolvedView branch = both_held("", [&] { return resolve("branch", "feature"); });
  EXPECT_EQ(branch.compare_branch, "origin/main");
  EXPECT_EQ(branch.base, m1_);
  EXPECT_EQ(branch.head, f1_);
}

// A range up to its branch's tip is on the branch without asking git: only
// its order is asked, and the refusals read as before.
TEST_F(Resolve, ARangeUpToItsBranchTipAsksOneAncestryQuestion) {
  repo_.git("checkout -q -b later develop");
  repo_.write("l2.txt", "later\n");
  const std::string later = repo_.commit_all("later");
  repo_.git("checkout -q main");
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  const ResolvedView range = resolve("range", "develop..later", "later");
  EXPECT_EQ(range.key, d1_ + ".." + later);
  std::size_t questions = 0;
  for (const testing::GitCall& call : recorder.calls()) {
    for (const std::string& arg : call.args) questions += arg == "--is-ancestor" ? 1u : 0u;
  }
  EXPECT_EQ(questions, 1u);

  // Keyed by the ids it resolved to, its end is the branch's tip in the refs
  // files: only its start is resolved by git.
  testing::GitRecorder by_ids;
  {
    testing::ScopedPath ids_path(by_ids.bin_dir());
    EXPECT_EQ(resolve("range", range.key, "later").key, range.key);
  }
  std::size_t verified = 0;
  for (const testing::GitCall& call : by_ids.calls()) {
    for (const std::string& arg : call.args) verified += arg == "--verify" ? 1u : 0u;
  }
  EXPECT_EQ(verified, 1u);

  const ApiError inverted = error_of("range", "later..develop", "develop");
  EXPECT_EQ(inverted.text(), "'later' is not an ancestor of 'develop' \u2014 the range is inverted");
  const ApiError elsewhere = error_of("range", "develop..later", "main");
  EXPECT_EQ(elsewhere.text(), "'later' is not reachable from branch 'main'");
}

}  // namespace
}  // namespace qm::views
