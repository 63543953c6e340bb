// The view loaders on real scripted repositories and real databases: file
// reads at a head or on disk, the diff paths of each kind through the shared
// caches, the file lists of tree-wide features, and the working snapshot's
// consistency rules around a real rebase and a HEAD that moves mid-read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "base/api_error.h"
#include "git/refs.h"
#include "index/file_rows.h"
#include "support/exec_fake_programs.h"
#include "support/git_fixture.h"
#include "support/git_recorder.h"
#include "views/cached_diffs.h"
#include "views/load_view_diff.h"
#include "views/resolve.h"
#include "views/view_file.h"
#include "views/view_file_list.h"
#include "views/working_snapshot.h"
#include "views/worktree_location.h"

namespace qm::views {
namespace {

using testing::GitRepo;
using Paths = std::vector<std::string>;

std::string numbered_lines(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// Runs `f`, expecting an ApiError of `kind` whose text is `text`.
template <class F>
void expect_error(F&& f, ApiError::Kind kind, const std::string& text) {
  // ADD_FAILURE records the failure without throwing, so the catch below never sees it. Only
  // ApiError is caught; another exception type leaves the helper and fails the test by itself.
  try {
    f();
    ADD_FAILURE() << "no error; expected: " << text;
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), kind) << e.text();
    EXPECT_EQ(e.text(), text);
  }
}

// A fixture whose history forks once: feature_ and main_ are both children of root_, and main
// stays checked out. Branch diffs therefore start at root_, while disk and working views see
// main's files.
class Loaders : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_fixture_git_environment();
    repo_.write("a.txt", numbered_lines(1, 20));
    repo_.write("README.md", "hello\n");
    repo_.write("old_name.txt", numbered_lines(1, 10, "kept "));
    root_ = repo_.commit_all("first");
    repo_.git("checkout -q -b feature");
    std::string a = numbered_lines(1, 9) + "ten\neleven\ntwelve\n" + numbered_lines(13, 20);
    repo_.write("a.txt", a);
    repo_.write("b.py", "x = 1\ny = 2\n");
    // The content stays identical, so git reports a pure rename, which adds nothing to the line
    // counts.
    repo_.git("mv old_name.txt new_name.txt");
    feature_ = repo_.commit_all("feature");
    repo_.git("checkout -q main");
    // README.md changes on main alone. It must not show up in feature's diff, which starts at the
    // merge base, and it is the main side of the conflict that the rebase tests provoke.
    repo_.write("README.md", "hello again\n");
    main_ = repo_.commit_all("main moves");
    state_ = f_.add_repo("r");
    state_->set_default_branch("main");
  }

  const Config& config() const { return *f_.state()->config; }
  // The default tree limit of 100 is far above the handful of files here, so only a test that
  // passes its own limit sees a list cut short.
  ViewDiffPaths load(const std::string& kind, const std::string& key,
                     std::size_t tree_limit = 100) {
    return load_view_diff(*state_, config(), view_ref_from_query(kind, key, std::nullopt),
                          config().commit_diff_limits, tree_limit, *f_.state()->db.pool);
  }
  ResolvedView resolved(const std::string& kind, const std::string& key) {
    return resolve_view(*state_, view_ref_from_query(kind, key, std::nullopt),
                        *f_.state()->db.pool);
  }
  ViewFiles files(std::optional<std::string> kind, std::optional<std::string> key = {}) {
    return view_file_list(*f_.state(), *state_, std::move(kind), std::move(key), std::nullopt);
  }

  // Must stay declared before repo_: members are initialized in declaration order, and repo_'s
  // initializer reads the code root from this server's config.
  testing::ApiServer f_;
  GitRepo repo_{f_.state()->config->code_root / "r"};
  std::shared_ptr<state::RepoState> state_;
  std::string root_, feature_, main_;
};

TEST_F(Loaders, ReadViewFileAtHeadAndOnDisk) {
  // 3 << 20 is 3145728 bytes, between the two limits used below: refused at 1 << 20 and read whole
  // at 4 << 20.
  repo_.write("big.txt", std::string(3 << 20, 'x'));
  const std::string big = repo_.commit_all("big");
  const ResolvedView commit = resolved("commit", big);
  // A smaller limit first must not decide what a later, larger one gets.
  expect_error([&] { read_view_file(*state_, commit, "big.txt", 1 << 20); },
               ApiError::Kind::Unsupported, "binary, unreadable, or oversized file: big.txt");
  EXPECT_EQ(read_view_file(*state_, commit, "big.txt", 4 << 20).size(), 3u << 20);
  EXPECT_EQ(read_view_file(*state_, resolved("tree", feature_), "b.py", 4 << 20), "x = 1\ny = 2\n");
  // Caught by hand because only part of the text is fixed here: at a commit a missing path is a
  // Git error that names the path, whereas the disk view answers NotFound with a set sentence.
  try {
    read_view_file(*state_, commit, "missing.txt", 1 << 20);
    ADD_FAILURE() << "a missing path was read";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiError::Kind::Git);
    EXPECT_NE(e.text().find("missing.txt"), std::string::npos) << e.text();
  }

  const ResolvedView disk = resolved("disk", "");
  // Written after the view was resolved, so the read has to take the contents from disk at the
  // time of the call.
  repo_.write("README.md", "on disk\n");
  EXPECT_EQ(read_view_file(*state_, disk, "README.md", 1 << 20), "on disk\n");
  // The file sits beside the repository, and the link's relative target is taken from the link's
  // own directory, so both paths name a file that exists. The answer must still be the one for a
  // missing file, gone.txt.
  testing::write_file(f_.state()->config->code_root / "outside.txt", "secret\n");
  std::filesystem::create_symlink("../outside.txt", repo_.path() / "link.txt");
  for (const char* path : {"../outside.txt", "link.txt", "gone.txt"}) {
    expect_error([&] { read_view_file(*state_, disk, path, 1 << 20); }, ApiError::Kind::NotFound,
                 "This file is no longer on disk.");
  }
  expect_error([&] { read_view_file(*state_, disk, "big.txt", 1 << 20); }, ApiError::Kind::NotFound,
               "Too large to show: 3.0 MB. Files over 1.0 MB are listed but not opened.");
  expect_error([&] { read_view_file(*state_, resolved("working", ""), "a.txt", 1 << 20); },
               ApiError::Kind::BadRequest, "uncommitted views do not support this operation");
}

TEST_F(Loaders, DiffPathsOfEachKindShareTheCaches) {
  // README.md is absent because only main changed it. A diff against main's tip instead of the
  // merge base would list it.
  const Paths changed = {"a.txt", "b.py", "new_name.txt"};
  ViewDiffPaths branch = load("branch", "feature");
  EXPECT_EQ(branch.paths, changed);  // the rename under its new path only
  EXPECT_EQ(branch.view.head, feature_);
  EXPECT_EQ(branch.view.base, root_);
  EXPECT_EQ(load("commit", feature_).paths, changed);
  EXPECT_EQ(load("range", root_ + ".." + feature_).paths, changed);
  EXPECT_EQ(load("disk", "").paths, Paths{});

  // The same views again, and the caches the endpoints read: no git diff runs.
  {
    // The recording git is first on the path only inside this block, so the calls counted are
    // those of the repeated loads and not of the first ones.
    testing::GitRecorder recorder;
    testing::ScopedPath path(recorder.bin_dir());
    EXPECT_EQ(load("branch", "feature").paths, changed);
    EXPECT_EQ(load("range", root_ + ".." + feature_).paths, changed);
    EXPECT_EQ(
        range_diff_of(*state_, root_, feature_, config().commit_diff_limits)->diff.files.size(),
        3u);
    EXPECT_EQ(commit_diff_at(*state_, feature_, config().commit_diff_limits)->commit.adds, 5);
    // Whole arguments are compared, so this rules out the diff and show commands alone. Other git
    // calls, such as those that resolve a name, may still run.
    for (const testing::GitCall& call : recorder.calls()) {
      for (const char* command : {"diff", "show"}) {
        EXPECT_EQ(std::count(call.args.begin(), call.args.end(), command), 0) << command;
      }
    }
  }
  // The branch view and the range have the same base and head, root_ and feature_, so they share
  // one entry. The commit's diff is counted in a cache of its own.
  EXPECT_EQ(state_->diff_cache.stats().entries, 1u);
  EXPECT_EQ(state_->commit_cache.stats().entries, 1u);

  // A commit's counts are its parsed diff's, and equal git's own statistics.
  auto commit = commit_diff_at(*state_, feature_, config().commit_diff_limits);
  EXPECT_EQ(commit->commit.dels, 3);
  EXPECT_EQ(commit->parent, root_);
  EXPECT_EQ(repo_.git("show --shortstat --format= " + feature_),
            " 3 files changed, 5 insertions(+), 3 deletions(-)");

  // Tree views: the cache lists every path; each caller's limit cuts on read.
  EXPECT_EQ(load("tree", feature_, 2).paths, (Paths{"README.md", "a.txt"}));
  // Asked after the limit of 2, the full four paths come back, so the shorter list was not what
  // got cached. Names sort by byte, which puts README.md before a.txt.
  EXPECT_EQ(load("tree", feature_).paths, (Paths{"README.md", "a.txt", "b.py", "new_name.txt"}));
  EXPECT_EQ(state_->tree_cache.stats().entries, 1u);

  expect_error([&] { load("Branch", "feature"); }, ApiError::Kind::BadRequest,
               "unknown view kind 'Branch'");
  expect_error([&] { load("working", "../.."); }, ApiError::Kind::NotFound,
               "no worktree '../..' in this repo");
  repo_.write("a.txt", "dirty\n");
  repo_.write("untracked.txt", "new\n");
  EXPECT_EQ(load("working", "").paths, (Paths{"a.txt", "untracked.txt"}));
  // The empty directory is enough to count as a rebase. The load is refused although the same view
  // was loaded just before.
  std::filesystem::create_directories(repo_.path() / ".git/rebase-merge");
  expect_error([&] { load("working", ""); }, ApiError::Kind::Busy, "Rebase in progress");
}

TEST_F(Loaders, FileListsNameWhereContentsAreRead) {
  {
    auto conn = store::index_conn(f_.state()->index_db);
    // Neither name exists in the repository, so a list holding them can only come from the index.
    // They go in unsorted to show that the result is sorted.
    std::vector<index::ScannedFile> rows = {{"z.txt", 1, 1, 1}, {"B.txt", 1, 1, 1}};
    index::upsert_file_rows(*conn, state_->id, rows);
  }
  // A missing, empty or blank kind means the disk view, and spaces around a kind are dropped.
  for (std::optional<std::string> kind :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" disk "), std::optional<std::string>("\t")}) {
    const ViewFiles indexed = files(kind);
    EXPECT_EQ(indexed.paths, (Paths{"B.txt", "z.txt"}));
    EXPECT_EQ(indexed.root, repo_.path());
    EXPECT_EQ(indexed.head, std::nullopt);
  }

  // A set head says that contents are read at that commit; without one they are read from disk
  // under root. The root is the main checkout either way, even though feature is not checked out
  // there.
  const ViewFiles branch = files(" branch ", "feature");
  EXPECT_EQ(branch.head, feature_);
  EXPECT_EQ(branch.root, repo_.path());
  EXPECT_EQ(branch.paths, (Paths{"README.md", "a.txt", "b.py", "new_name.txt"}));

  repo_.write(".gitignore", "ignored.txt\n");
  repo_.write("ignored.txt", "x\n");
  repo_.write("fresh.txt", "x\n");
  // Untracked files are listed and ignored ones are not. old_name.txt is still here because the
  // rename exists only on feature.
  const ViewFiles working = files("working", "");
  EXPECT_EQ(working.head, std::nullopt);
  EXPECT_EQ(working.root, repo_.path());
  EXPECT_EQ(working.paths,
            (Paths{".gitignore", "README.md", "a.txt", "fresh.txt", "old_name.txt"}));

  expect_error([&] { files("working", "../.."); }, ApiError::Kind::NotFound,
               "no worktree '../..' in this repo");
  expect_error([&] { files("working", "nowhere"); }, ApiError::Kind::NotFound,
               "no worktree 'nowhere' in this repo");
  // Comes after the other working lists, which would be refused as Busy too. An unknown kind is
  // still reported as such during the rebase.
  std::filesystem::create_directories(repo_.path() / ".git/rebase-merge");
  expect_error([&] { files("working", ""); }, ApiError::Kind::Busy, "Rebase in progress");
  expect_error([&] { files("nope"); }, ApiError::Kind::BadRequest, "unknown view kind 'nope'");
}

class WorkingSnapshots : public Loaders {
 protected:
  // The hook is set through a free function and its lambdas capture the fixture, so one left in
  // place could be called after this test's objects are gone.
  void TearDown() override { set_after_working_diff_hook(nullptr); }
  WorkingView take() {
    return working_snapshot(*state_, "", worktree_location(config(), *state_, ""),
                            config().worktree_diff_limits);
  }
  // A rebase of feature onto main that stops at a conflict in README.md.
  void start_conflicting_rebase() {
    repo_.git("checkout -q feature");
    // The counter makes each call's text differ. With the same text a second call would find
    // nothing to commit, since the aborted rebase leaves the earlier commit on feature.
    repo_.write("README.md", "feature's readme " + std::to_string(++rebases_) + "\n");
    repo_.commit_all("feature readme");
    // ASSERT macros return from this helper only, so the calling test goes on after a failure
    // here.
    ASSERT_NE(repo_.try_git("rebase main").exit_code, 0);
    ASSERT_TRUE(std::filesystem::exists(repo_.path() / ".git/rebase-merge"));
  }
  int rebases_ = 0;
};

TEST_F(WorkingSnapshots, ARebaseServesTheLastSnapshotOnly) {
  // The one-hour lifetime keeps this entry from simply running out before the lookup below.
  state_->stat_memo.store("", "head", std::nullopt, git::WorkingStat{}, std::chrono::hours(1));
  // Not before any snapshot was taken.
  start_conflicting_rebase();
  expect_error([&] { take(); }, ApiError::Kind::Busy,
               "Rebase in progress; no previous working-tree snapshot is available. Committed "
               "branches remain accessible.");
  // Aborting puts feature's clean checkout back, so untracked.txt is the only change the next
  // snapshot can hold.
  repo_.git("rebase --abort");
  repo_.write("untracked.txt", "u\n");
  const WorkingView fresh = take();
  EXPECT_EQ(fresh.operation, std::nullopt);
  ASSERT_EQ(fresh.snapshot->diff.files.size(), 1u);
  EXPECT_EQ(fresh.snapshot->diff.files[0].path, "untracked.txt");
  EXPECT_TRUE(fresh.snapshot->snapshot_at.ends_with("Z")) << fresh.snapshot->snapshot_at;
  EXPECT_EQ(state_->stat_memo.lookup("", std::nullopt, "head"), std::nullopt);

  start_conflicting_rebase();
  const WorkingView served = take();
  ASSERT_TRUE(served.operation);
  EXPECT_EQ(served.operation->label, "Rebase in progress");
  // The earlier snapshot itself is handed out again: the conflicted README.md now in the checkout
  // does not appear in it.
  EXPECT_EQ(served.snapshot, fresh.snapshot);
}

TEST_F(WorkingSnapshots, OnlyHeadMovingMidReadIsRefused) {
  repo_.write("a.txt", "dirty\n");
  // Another branch moving meanwhile does not matter.
  set_after_working_diff_hook([&] { repo_.git("branch -f feature " + main_); });
  EXPECT_EQ(take().snapshot->diff.files.size(), 1u);
  // A commit on HEAD's branch does.
  set_after_working_diff_hook([&] { repo_.commit_all("meanwhile"); });
  expect_error([&] { take(); }, ApiError::Kind::Busy,
               "checkout changed while reading the working tree; retrying");
  // So does HEAD moving to another branch at the same commit.
  repo_.git("branch same HEAD");
  // symbolic-ref changes only the name HEAD points to, and the commit, index and files stay as
  // they are. Comparing commit ids alone would miss it. The previous hook committed the dirty
  // a.txt, so this refusal comes even with nothing left to diff.
  set_after_working_diff_hook([&] { repo_.git("symbolic-ref HEAD refs/heads/same"); });
  expect_error([&] { take(); }, ApiError::Kind::Busy,
               "checkout changed while reading the working tree; retrying");
  EXPECT_EQ(state_->snapshot_cache.stats().entries, 1u);
}

}  // namespace
}  // namespace qm::views
