// GET /api/r/{slug}/diff over real HTTP against real scripted repositories: the
// reply's keys and their omission rules per kind, which replies the browser may
// keep for a year, README choice, the index's file list, working views around
// a real rebase, and one git run shared by concurrent cold requests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/view_fixture.h"
#include "store/index_db.h"
#include "support/exec_fake_programs.h"
#include "support/git_recorder.h"
#include "views/load_view_diff.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::GitRepo;
using testing::has_arg;
using testing::keys_of;
using testing::kImmutable;

using ViewDiff = testing::ViewFixture;

// The first request fills the cache and is checked field by field. The second must return the same
// bytes with git out of the picture, so the order of the two halves matters.
TEST_F(ViewDiff, ACommitIsDescribedExactlyAndKeptForAYear) {
  const auto reply = get("kind=commit&key=" + feature_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(cache_control(reply), kImmutable);
  const json body = json::parse(reply.body);
  // Parsing into plain json sorts the keys, so keys_of reads the raw text to pin the written order
  // as well as the set of keys.
  EXPECT_EQ(keys_of(reply.body),
            (std::vector<std::string>{"view", "label", "files", "file_count", "head", "base",
                                      "head_short", "base_short", "commits", "expandable",
                                      "commentable"}));
  EXPECT_EQ(body["view"], json({{"kind", "commit"}, {"key", feature_}, {"branch", nullptr}}));
  EXPECT_EQ(body["label"], "commit " + feature_.substr(0, 7));
  // Whole-array equality also pins what is left out: b.py is new and removes nothing, so it has no
  // "dels" key rather than a zero.
  EXPECT_EQ(body["files"], json::parse(R"([
      {"path":"a.txt","status":"modified","adds":3,"dels":3,"lang":"plaintext"},
      {"path":"b.py","status":"added","adds":2,"lang":"python"}])"));
  EXPECT_EQ(body["file_count"], 2);
  EXPECT_EQ(body["head"], feature_);
  EXPECT_EQ(body["base"], root_);
  EXPECT_EQ(body["head_short"], feature_.substr(0, 7));
  EXPECT_EQ(body["base_short"], root_.substr(0, 7));
  ASSERT_EQ(body["commits"].size(), 1u);
  EXPECT_EQ(body["commits"][0]["sha"], feature_);
  // The commit's totals are the sums over its files: 3 + 2 lines added, 3 + 0 removed.
  EXPECT_EQ(body["commits"][0]["adds"], 5);
  EXPECT_EQ(body["commits"][0]["dels"], 3);
  EXPECT_EQ(body["expandable"], true);
  EXPECT_EQ(body["commentable"], true);

  // The same view again runs no git at all: resolution knows the cached id.
  testing::GitRecorder recorder;
  // The recorder goes on PATH only after the first request, so its count covers the repeat alone.
  testing::ScopedPath path(recorder.bin_dir());
  EXPECT_EQ(get("kind=commit&key=" + feature_).body, reply.body);
  EXPECT_EQ(recorder.started(), 0u);
}

TEST_F(ViewDiff, OnlyIdsThatNameTheirCommitAreImmutable) {
  // The root commit has no parent, so both base keys are left out. Its two files are a.txt and
  // README.md.
  const json root = get_json("kind=commit&key=" + root_);
  EXPECT_FALSE(root.contains("base"));
  EXPECT_FALSE(root.contains("base_short"));
  EXPECT_EQ(root["files"].size(), 2u);

  // A branch named like an abbreviation of another commit: git reads the branch.
  const std::string shadow = feature_.substr(0, 8);
  // The name is the first 8 digits of feature_ but the branch points at main_, so the head in the
  // reply tells which reading won.
  repo_.git("branch " + shadow + " " + main_);
  auto upper_of = [](std::string id) {
    // The cast to unsigned char keeps toupper defined, since a negative char value is outside its
    // domain.
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
  };
  const std::string upper = upper_of(root_.substr(0, 10));
  struct Case {
    std::string query;
    int status;
    std::string cache;
  };
  // A reply is immutable only if each end of the view is named by an id. One branch name in a
  // range or pair, or an empty tree key, makes it no-store. The 7-digit prefix of feature_ stays
  // immutable because the shadow branch's name has 8 digits and does not match it. Hex digits may
  // be upper case. A range key without ".." is a 400, while an id longer than git's 64 digits is
  // merely not found.
  const Case cases[] = {
      {"kind=commit&key=" + feature_.substr(0, 7), 200, kImmutable},
      {"kind=commit&key=" + upper, 200, kImmutable},
      {"kind=commit&key=main", 200, "no-store"},
      {"kind=commit&key=" + shadow, 200, "no-store"},
      {"kind=commit&key=" + std::string(65, 'a'), 404, "no-store"},
      {"kind=tree&key=" + main_, 200, kImmutable},
      {"kind=tree&key=branch:main", 200, "no-store"},
      {"kind=tree", 200, "no-store"},
      {"kind=range&key=" + root_.substr(0, 7) + ".." + upper_of(feature_), 200, kImmutable},
      {"kind=range&key=" + root_.substr(0, 7) + "..feature", 200, "no-store"},
      {"kind=commit_pair&key=" + main_ + ".." + feature_, 200, kImmutable},
      {"kind=commit_pair&key=" + shadow + ".." + feature_, 200, "no-store"},
      {"kind=branch&key=feature", 200, "no-store"},
      {"kind=range&key=" + root_, 400, "no-store"},
  };
  for (const Case& c : cases) {
    const auto reply = get(c.query);
    EXPECT_EQ(reply.status, c.status) << c.query << ": " << reply.body;
    EXPECT_EQ(cache_control(reply), c.cache) << c.query;
  }
  json shadowed = get_json("kind=commit&key=" + shadow);
  EXPECT_EQ(shadowed["head"], main_);

  // The kind is checked before the repository is looked up.
  const auto unknown = get("kind=Branch", "nope");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"detail":"unknown view kind 'Branch'","kind":"bad_request"})");
  EXPECT_EQ(cache_control(unknown), "no-store");
  EXPECT_EQ(get("kind=commit", "nope").status, 404);
  const auto twice = get("kind=commit&kind=tree");
  EXPECT_EQ(twice.status, 400);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // parser's own wording open.
  EXPECT_EQ(twice.body.rfind("Failed to deserialize query string: ", 0), 0u) << twice.body;
}

TEST_F(ViewDiff, ABranchIsComparedWithItsBaseAndItsStaleUpstream) {
  json branch = get_json("kind=branch&key=feature");
  EXPECT_EQ(branch["compare_branch"], "main");
  // The base is the merge base, not main's tip: main_ was committed after feature forked from
  // root_.
  EXPECT_EQ(branch["base"], root_);
  EXPECT_EQ(branch["head"], feature_);
  EXPECT_FALSE(branch.contains("stale_base"));
  EXPECT_EQ(branch["label"], "branch feature");
  EXPECT_EQ(branch["commits"].size(), 1u);

  // main's upstream gained two commits main lacks; main has one it lacks.
  repo_.git("checkout -q -b upstream " + root_);
  repo_.write("up.txt", "1\n");
  repo_.commit_all("up 1");
  repo_.write("up.txt", "2\n");
  repo_.commit_all("up 2");
  repo_.git("checkout -q main");
  repo_.git("update-ref refs/remotes/origin/main upstream");
  // The remote-tracking ref already holds the two commits, so they stay reachable. -D is needed
  // because main has not merged them.
  repo_.git("branch -D upstream");
  repo_.git("config remote.origin.url /nowhere");
  // Git finds main's upstream by mapping branch.main.merge through this refspec, which turns
  // refs/heads/main into refs/remotes/origin/main. Without it the branch has no upstream to
  // compare with.
  repo_.git("config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'");
  repo_.git("config branch.main.remote origin");
  repo_.git("config branch.main.merge refs/heads/main");
  branch = get_json("kind=branch&key=feature");
  EXPECT_EQ(branch["compare_branch"], "main");
  // Only the commits main lacks are counted: up 1 and up 2 give 2, and main's own extra commit
  // does not change that.
  EXPECT_EQ(branch["stale_base"], json({{"upstream", "origin/main"}, {"behind", 2}}));

  // Level with it: nothing stale.
  repo_.git("update-ref refs/remotes/origin/main " + main_);
  EXPECT_FALSE(get_json("kind=branch&key=feature").contains("stale_base"));
}

TEST_F(ViewDiff, TreesPutTheirReadmeFirst) {
  GitRepo tree(code() / "t");
  tree.write("README", "plain\n");
  tree.write("docs/README.md", "docs\n");
  tree.write("readme.md", "lower\n");
  tree.write("page.HTML", "<p>\n");
  const std::string first = tree.commit_all("first");
  ASSERT_EQ(add("t"), "t");
  ASSERT_TRUE(becomes_ready("t"));
  auto reply = call("GET", "/api/r/t/diff?kind=tree&key=" + first);
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = json::parse(reply.body);
  // The root readme.md wins over the plain README and moves to the front; the others keep byte
  // order, capitals first. docs/README.md is markdown but gets no readme flag because it is not at
  // the root. The .HTML extension is matched without regard to case, and README has no known
  // language, so its lang key is absent.
  EXPECT_EQ(body["files"], json::parse(R"([
      {"path":"readme.md","lang":"markdown","md":true,"readme":true},
      {"path":"README"},
      {"path":"docs/README.md","lang":"markdown","md":true},
      {"path":"page.HTML","lang":"xml","html":true}])"));
  EXPECT_EQ(body["expandable"], false);
  EXPECT_EQ(body["head_short"], first.substr(0, 7));
  EXPECT_FALSE(body.contains("truncated"));

  // With the markdown file gone, three candidates remain at the root: README, README.rst and
  // Readme.TXT. The .rst file is chosen, and README then leads the rest in byte order.
  std::filesystem::remove(tree.path() / "readme.md");
  tree.write("Readme.TXT", "txt\n");
  tree.write("README.rst", "rst\n");
  const std::string second = tree.commit_all("second");
  body = json::parse(call("GET", "/api/r/t/diff?kind=tree&key=" + second).body);
  EXPECT_EQ(body["files"][0], json({{"path", "README.rst"}, {"readme", true}}));
  EXPECT_EQ(body["files"][1]["path"], "README");
}

TEST_F(ViewDiff, DiskViewsListTheIndexWithItsState) {
  {
    // The rows are written straight into the index database, and the inner block drops the
    // connection before the request. logo.png has a row but is not written to the repository, so
    // its presence in the reply proves that the list comes from the index.
    auto conn = store::index_conn(state()->index_db);
    conn->exec(
        "INSERT INTO repo_file (repo_id, path, size, mtime_ns, ctime_ns, is_binary, lines, "
        "indexed, body_bytes) VALUES (" +
        std::to_string(repo_of("v")->id) + ", 'a.txt', 10, 1, 1, 0, 20, 1, 10), (" +
        std::to_string(repo_of("v")->id) + ", 'README.md', 6, 1, 1, 0, 0, 0, 0), (" +
        std::to_string(repo_of("v")->id) + ", 'logo.png', 6, 1, 1, 1, 0, 1, 0)");
  }
  const auto reply = get("kind=disk");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(cache_control(reply), "no-store");
  const json body = json::parse(reply.body);
  // Each row shows one state: a.txt is indexed and reports its 20 lines, README.md is not yet
  // indexed and omits the count, and logo.png is binary, so it has neither lines nor lang.
  EXPECT_EQ(body["files"], json::parse(R"([
      {"path":"README.md","lang":"markdown","md":true,"readme":true},
      {"path":"a.txt","lang":"plaintext","lines":20},
      {"path":"logo.png","binary":true}])"));
  EXPECT_EQ(body["index"]["generation"], 0);
  EXPECT_EQ(body["index"]["first_scan_done"], false);
  EXPECT_EQ(body["expandable"], false);
  EXPECT_FALSE(body.contains("head"));
}

TEST_F(ViewDiff, WorkingViewsCarryRowsAndSurviveARebase) {
  // One tracked file is edited and one untracked file is added, with no commit, so both must show
  // up in the files and in the rows.
  repo_.write("a.txt", "changed\n");
  repo_.write("new.txt", "brand new\n");
  const std::string working = get("kind=working").body;
  json body = json::parse(working);
  EXPECT_EQ(body["commentable"], false);
  EXPECT_EQ(body["expandable"], true);
  EXPECT_FALSE(body.contains("head"));
  EXPECT_FALSE(body.contains("base"));
  EXPECT_FALSE(body.contains("operation"));
  ASSERT_EQ(body["file_count"], 2);
  EXPECT_EQ(body["rows"]["new.txt"], json::parse(R"([{"k":"add","n":1,"t":"brand new"}])"));
  EXPECT_EQ(body["rows"].size(), 2u);
  EXPECT_EQ(keys_of(working), (std::vector<std::string>{"view", "label", "files", "file_count",
                                                        "rows", "expandable", "commentable"}));
  EXPECT_EQ(body["view"], json({{"kind", "working"}, {"key", ""}, {"branch", nullptr}}));

  // A second worktree-less repository meets its first view during a rebase.
  GitRepo other(code() / "w");
  // Side and main each rewrite the only line of f.txt, so rebasing side onto main must stop on a
  // conflict and leave the rebase in progress.
  other.write("f.txt", "base\n");
  other.commit_all("base");
  other.git("checkout -q -b side");
  other.write("f.txt", "side\n");
  other.commit_all("side");
  other.git("checkout -q main");
  other.write("f.txt", "main\n");
  other.commit_all("main");
  ASSERT_EQ(add("w"), "w");
  ASSERT_TRUE(becomes_ready("w"));
  other.git("checkout -q side");
  // Failure is the setup here: a rebase that succeeded would leave no operation under way, and the
  // 503 below would test nothing.
  ASSERT_NE(other.try_git("rebase main").exit_code, 0);
  auto busy = get("kind=working", "w");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body,
            R"({"detail":"repo busy: Rebase in progress; no previous working-tree snapshot is )"
            R"(available. Committed branches remain accessible.","kind":"busy"})");
  other.git("rebase --abort");
  // This request, made between the two rebases, is what gives the server a snapshot to fall back
  // on. Without it the second rebase would end in 503 like the first.
  const std::string clean = get("kind=working", "w").body;
  // A clean worktree has no rows: the key is left out rather than written empty.
  EXPECT_EQ(keys_of(clean), (std::vector<std::string>{"view", "label", "files", "file_count",
                                                      "expandable", "commentable"}));
  const json before = json::parse(clean);
  ASSERT_NE(other.try_git("rebase main").exit_code, 0);
  busy = get("kind=working", "w");
  ASSERT_EQ(busy.status, 200) << busy.body;
  body = json::parse(busy.body);
  EXPECT_EQ(body["operation"]["kind"], "rebase");
  EXPECT_EQ(body["operation"]["label"], "Rebase in progress");
  EXPECT_TRUE(body.contains("snapshot_at"));
  // A snapshot cannot be expanded, although the live working view above can.
  EXPECT_EQ(body["expandable"], false);
  // The conflicted f.txt must not leak in: the files are those of the clean view taken before the
  // rebase.
  EXPECT_EQ(body["files"], before["files"]);
  EXPECT_EQ(cache_control(busy), "no-store");
}

TEST_F(ViewDiff, ConcurrentColdRequestsShareOneDiff) {
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  std::vector<std::thread> clients;
  std::vector<testing::HttpReply> replies(8);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The vector is sized beforehand and each thread writes only its own element, so no lock is
    // needed; i is captured by value because the loop goes on changing it.
    clients.emplace_back([&, i] { replies[i] = get("kind=commit&key=" + feature_); });
  }
  for (std::thread& t : clients) t.join();
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, replies[0].body);
  }
  std::size_t shows = 0;
  for (const testing::GitCall& call : recorder.calls()) {
    // Only the run that makes the diff is counted, so other git calls do not disturb the result. A
    // client that arrives late may be served from the cache and still leaves the count at 1.
    if (has_arg(call, "show") && has_arg(call, "-U3")) ++shows;
  }
  EXPECT_EQ(shows, 1u);

  // The rows of a file after the diff of its view take the cached diff.
  const auto before = recorder.calls().size();
  get_json("kind=branch&key=feature");
  const std::size_t after_diff = recorder.calls().size();
  const auto rows =
      call("GET", "/api/r/v/rows?kind=branch&path=a.txt&head=" + feature_ + "&base=" + root_);
  EXPECT_EQ(rows.status, 200) << rows.body;
  const std::vector<testing::GitCall> calls = recorder.calls();
  std::size_t diffs = 0;
  // Starting at before skips the commit's show, which also carries -U3. The one diff expected must
  // come from the branch view, and calls from after_diff on belong to the rows request.
  for (std::size_t i = before; i < calls.size(); ++i) {
    if (has_arg(calls[i], "-U3")) ++diffs;
    if (i >= after_diff) {
      EXPECT_FALSE(has_arg(calls[i], "diff"));
    }
  }
  EXPECT_EQ(diffs, 1u);
}

// A commit named by an id, whole or abbreviated, is read by the diff's own git
// run: 32 identical cold requests start one git process in all.
TEST_F(ViewDiff, ThirtyTwoColdRequestsForACommitStartOneGitProcess) {
  // The two keys name different commits, so the second pass is cold as well, and a new recorder
  // starts its count from zero.
  for (const std::string& key : {feature_, main_.substr(0, 9)}) {
    SCOPED_TRACE(key);
    testing::GitRecorder recorder;
    testing::ScopedPath path(recorder.bin_dir());
    std::vector<std::thread> clients;
    std::vector<testing::HttpReply> replies(32);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      clients.emplace_back([&, i] { replies[i] = get("kind=commit&key=" + key); });
    }
    for (std::thread& t : clients) t.join();
    for (const auto& reply : replies) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.body, replies[0].body);
    }
    // This counts every git process, not just the diff, so even the 9-digit key may not cost a
    // separate run to resolve it.
    EXPECT_EQ(recorder.started(), 1u);
    // The head is the full id even when the key was abbreviated, which shows that it was read from
    // the diff's own output.
    EXPECT_EQ(json::parse(replies[0].body)["head"], key == feature_ ? feature_ : main_);
  }
}

// Warm branch, range, pair and tree views are answered from the refs files,
// what is known about their commit ids and the parts of their replies kept
// with their diffs, without git; a branch that moves is seen at once.
TEST_F(ViewDiff, WarmBranchAndRangeViewsStartNoGitUntilTheBranchMoves) {
  // Written long enough ago that its stamp proves it unchanged.
  const std::filesystem::path config = repo_.path() / ".git" / "config";
  std::filesystem::last_write_time(
      config, std::filesystem::last_write_time(config) - std::chrono::minutes(1));
  // The order is relied on below: index 0 is the branch, 1 the range and 2 the pair.
  const std::vector<std::string> queries = {
      "kind=branch&key=feature",
      "kind=range&branch=feature&key=" + root_.substr(0, 7) + ".." + feature_.substr(0, 7),
      "kind=branch_pair&key=main..feature",
      "kind=tree",
      "kind=tree&key=" + feature_,
  };
  std::vector<std::string> cold;
  // The cold pass fills the caches and keeps each body, so the warm pass can be compared byte for
  // byte.
  for (const std::string& q : queries) {
    const auto reply = get(q);
    ASSERT_EQ(reply.status, 200) << q << ": " << reply.body;
    cold.push_back(reply.body);
  }
  {
    testing::GitRecorder recorder;
    testing::ScopedPath path(recorder.bin_dir());
    for (std::size_t i = 0; i < queries.size(); ++i) {
      EXPECT_EQ(get(queries[i]).body, cold[i]) << queries[i];
    }
    EXPECT_EQ(recorder.started(), 0u);
  }

  repo_.git("checkout -q feature");
  repo_.write("c.txt", "c\n");
  const std::string moved = repo_.commit_all("feature moves");
  repo_.git("checkout -q main");
  const json branch = get_json(queries[0]);
  EXPECT_EQ(branch["head"], moved);
  EXPECT_EQ(branch["base"], root_);
  // a.txt and b.py from the first feature commit plus the new c.txt make 3; the merge base is
  // still root_.
  EXPECT_EQ(branch["file_count"], 3);
  EXPECT_EQ(get_json(queries[2])["head"], moved);
  // The range's end stays on the branch that moved past it.
  EXPECT_EQ(get(queries[1]).body, cold[1]);
}

TEST_F(ViewDiff, ALoadedViewAndItsPageShareOneDiff) {
  // The loader is called directly, without HTTP, to put the diff in the repository's cache before
  // the page asks for it.
  const auto loaded = views::load_view_diff(
      *repo_of("v"), *state()->config, views::view_ref_from_query("branch", "feature", {}),
      state()->config->commit_diff_limits, 10, *state()->db.pool);
  EXPECT_EQ(loaded.paths, (std::vector<std::string>{"a.txt", "b.py"}));
  // The size is taken between the load and the request, so later growth can come only from what
  // the request adds.
  const std::uint64_t loaded_bytes = repo_of("v")->diff_cache.stats().bytes;
  testing::GitRecorder recorder;
  testing::ScopedPath path(recorder.bin_dir());
  EXPECT_EQ(get_json("kind=branch&key=feature")["file_count"], 2);
  // Other git calls are allowed here; only a second diff would show that the cached one was not
  // used.
  for (const testing::GitCall& call : recorder.calls()) EXPECT_FALSE(has_arg(call, "diff"));
  // One entry means that the loader and the endpoint arrive at the same cache key for the view.
  EXPECT_EQ(repo_of("v")->diff_cache.stats().entries, 1u);
  // The reply's parts kept with the diff count against the cache's budget.
  EXPECT_GT(repo_of("v")->diff_cache.stats().bytes, loaded_bytes);
}

class ViewDiffFewFiles : public ViewDiff {
 protected:
  // The callback is passed down through ViewFixture to the base fixture, so the limit is part of
  // the configuration these tests run with.
  ViewDiffFewFiles() : ViewDiff([](Config& c) { c.index_max_files = 1; }) {}
};

TEST_F(ViewDiffFewFiles, ListingsAreCutAtTheIndexLimit) {
  // The feature tree holds README.md, a.txt and b.py, so a limit of 1 must drop two of them.
  json body = get_json("kind=tree&key=" + feature_);
  EXPECT_EQ(body["truncated"], "files");
  // The count is that of the files listed after the cut, not the 3 in the tree; the truncated key
  // is what tells a client that more exist.
  EXPECT_EQ(body["file_count"], 1);
  EXPECT_FALSE(body["files"][0].contains("status"));
}

}  // namespace
}  // namespace qm::api
