// Classification of changed paths and the indexer's batches, driven through
// on_fs_event exactly as the watcher calls it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fswatch/classify.h"
#include "fswatch/on_fs_event.h"
#include "fswatch/pending_changes.h"

namespace qm::fswatch {
namespace {

namespace fs = std::filesystem;
using Kind = os::FsEvent::Kind;

// Builds the context a watcher would hand to on_fs_event, by default for one checkout at /r/a with
// no separate git directories. Each call makes its own PendingChanges, so paths and wake-ups left
// by one case cannot leak into the next.
WatchContext context(std::vector<fs::path> work_tree = {"/r/a"},
                     std::vector<fs::path> git_dirs = {}) {
  WatchContext c;
  c.prefixes.work_tree = std::move(work_tree);
  c.prefixes.git_dirs = std::move(git_dirs);
  c.pending = std::make_shared<PendingChanges>();
  return c;
}

// is_dir runs parallel to paths, one flag per path. Leaving it out marks every path as a file,
// which matters for metadata events, where folders and files are expected to behave differently.
os::FsEvent event(Kind kind, std::vector<fs::path> paths, std::vector<bool> is_dir = {}) {
  os::FsEvent e;
  e.kind = kind;
  e.paths = std::move(paths);
  // The size comes from e.paths because the paths parameter has already been moved from at this
  // point.
  e.is_dir = is_dir.empty() ? std::vector<bool>(e.paths.size(), false) : std::move(is_dir);
  return e;
}

// An unordered_set has no fixed iteration order, so its contents are sorted before being compared
// with an expected vector.
std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
  std::vector<std::string> v(set.begin(), set.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Classify, PathsOfACheckoutAndItsGitDirectories) {
  // Two spellings of the checkout root and two git directories. A path below either root must give
  // the same relative path: /r/a/src/main.c and /real/a/src/main.c both become src/main.c.
  WatchPrefixes prefixes{{"/r/a", "/real/a"}, {"/g/wt", "/g/common"}};
  using K = PathClass::Kind;
  struct Case {
    const char* path;
    K kind;
    // Filled only for WorkTree rows. Doubled slashes collapse, and a byte that is not valid UTF-8
    // comes back as U+FFFD (ef bf bd), while the valid two-byte c3 a9 passes through unchanged.
    const char* rel;
    // Expected true only for paths under refs/ and for packed-refs, the places where git stores
    // branch tips. HEAD and index.lock change git state without setting it.
    bool refs;
  } cases[] = {
      {"/r/a/src/main.c", K::WorkTree, "src/main.c", false},
      {"/real/a/src/main.c", K::WorkTree, "src/main.c", false},
      {"/r/a//src//x.c", K::WorkTree, "src/x.c", false},
      {"/r/a", K::Ignored, "", false},
      {"/r/ab/src/main.c", K::FullRescan, "", false},  // "/r/ab" is not under "/r/a"
      {"/elsewhere/x", K::FullRescan, "", false},
      {"/r/a/src/../x", K::FullRescan, "", false},
      {"/r/a/./x", K::FullRescan, "", false},
      {"/r/a/node_modules/x/index.js", K::Ignored, "", false},
      {"/r/a/.venv/lib/y.py", K::Ignored, "", false},
      {"/r/a/deep/__pycache__/m.pyc", K::Ignored, "", false},
      {"/r/a/Node_Modules/x.js", K::WorkTree, "Node_Modules/x.js", false},
      {"/r/a/Build.noindex/out.o", K::Ignored, "", false},
      {"/r/a/Build.noindex", K::WorkTree, "Build.noindex", false},
      {"/r/a/.noindex/x", K::Ignored, "", false},  // 8 bytes: long enough
      {"/r/a/x.noinde/y", K::WorkTree, "x.noinde/y", false},
      {"/r/a/sub/.git/config", K::Ignored, "", false},
      {"/r/a/.git/HEAD", K::GitStateChanged, "", false},
      {"/r/a/.git/refs/heads/main", K::GitStateChanged, "", true},
      {"/r/a/.git/packed-refs", K::GitStateChanged, "", true},
      {"/r/a/.git/index.lock", K::GitStateChanged, "", false},
      {"/r/a/.git", K::GitStateChanged, "", false},
      {"/r/a/.git/objects/ab/cdef", K::Ignored, "", false},
      {"/r/a/.git/logs/HEAD", K::Ignored, "", false},
      {"/g/wt/HEAD", K::GitStateChanged, "", false},
      {"/g/common/refs/heads/x", K::GitStateChanged, "", true},
      {"/g/common/objects/pack/p.pack", K::Ignored, "", false},
      {"/g/wtx/HEAD", K::FullRescan, "", false},
      {"/r/a/caf\xc3\xa9.txt", K::WorkTree, "caf\xc3\xa9.txt", false},
      {"/r/a/bad\xff.txt", K::WorkTree, "bad\xef\xbf\xbd.txt", false},
  };
  for (const Case& c : cases) {
    PathClass got = classify_path(prefixes, c.path);
    EXPECT_EQ(got.kind, c.kind) << c.path;
    EXPECT_EQ(got.rel, c.rel) << c.path;
    EXPECT_EQ(got.refs, c.refs) << c.path;
  }
  // These calls pass the path relative to the git directory, without any prefix. Names match as
  // whole components: objects is ignored, but objectsx counts as a state change.
  EXPECT_EQ(git_path_kind(""), GitPathKind::StateChanged);
  EXPECT_EQ(git_path_kind("objects"), GitPathKind::Ignored);
  EXPECT_EQ(git_path_kind("logs/refs/heads/main"), GitPathKind::Ignored);
  EXPECT_EQ(git_path_kind("MERGE_HEAD"), GitPathKind::StateChanged);
  EXPECT_EQ(git_path_kind("objectsx"), GitPathKind::StateChanged);
}

TEST(OnFsEvent, RecordsWorkTreePathsAndWakesThePollerForGitState) {
  // In every row index_woken is true exactly when a path is recorded or a full rescan is set. A
  // full rescan also wakes the git side, since the event no longer tells which of the two changed.
  struct Case {
    const char* name;
    os::FsNotification notification;
    std::vector<std::string> recorded;
    bool full_rescan;
    bool index_woken;
    bool git_woken;
    bool refs_touched;
  };
  // One unplaceable path decides for the whole notification: with /r/a/x.c and /tmp/y together,
  // x.c is not recorded, because the full rescan will find it anyway.
  const std::vector<Case> cases = {
      {"a file write",
       event(Kind::ModifyData, {"/r/a/src/main.c"}),
       {"src/main.c"},
       false,
       true,
       false,
       false},
      {"noise",
       event(Kind::Create, {"/r/a/node_modules/x/index.js", "/r/a/.venv/lib/y.py"}),
       {},
       false,
       false,
       false,
       false},
      {"HEAD", event(Kind::ModifyName, {"/r/a/.git/HEAD"}), {}, false, false, true, false},
      {"a ref",
       event(Kind::ModifyName, {"/r/a/.git/refs/heads/main"}),
       {},
       false,
       false,
       true,
       true},
      {"objects and logs",
       event(Kind::Create, {"/r/a/.git/objects/ab/cdef", "/r/a/.git/logs/HEAD"}),
       {},
       false,
       false,
       false,
       false},
      {"metadata of a folder",
       event(Kind::ModifyMetadata, {"/r/a/src"}, {true}),
       {},
       false,
       false,
       false,
       false},
      {"metadata of a file",
       event(Kind::ModifyMetadata, {"/r/a/run.sh"}, {false}),
       {"run.sh"},
       false,
       true,
       false,
       false},
      {"outside every prefix",
       event(Kind::ModifyData, {"/r/a/x.c", "/tmp/y"}),
       {},
       true,
       true,
       true,
       false},
      {"lost events",
       [] {
         os::FsEvent e;
         e.rescan = true;
         return os::FsNotification(e);
       }(),
       {},
       true,
       true,
       true,
       false},
      {"an error", os::FsNotification(os::FsError{"boom", false}), {}, true, true, true, false},
      {"both kinds",
       event(Kind::ModifyData, {"/r/a/a.txt", "/r/a/.git/index"}),
       {"a.txt"},
       false,
       true,
       true,
       false},
  };
  for (const Case& c : cases) {
    WatchContext ctx = context();
    on_fs_event(ctx, c.notification);
    // Taking the paths must leave the wake-ups and the refs fields alone, as they are checked only
    // afterwards.
    TakenChanges taken = take_pending(*ctx.pending);
    EXPECT_EQ(sorted(taken.paths), c.recorded) << c.name;
    EXPECT_EQ(taken.full_rescan, c.full_rescan) << c.name;
    EXPECT_EQ(ctx.pending->index_wake.try_take(), c.index_woken) << c.name;
    EXPECT_EQ(ctx.pending->git_wake.try_take(), c.git_woken) << c.name;
    EXPECT_EQ(ctx.pending->refs_touched.load(), c.refs_touched) << c.name;
    EXPECT_EQ(ctx.pending->refs_touches.load(), c.refs_touched ? 1u : 0u) << c.name;
  }
}

TEST(OnFsEvent, LinkedWorktreeGitDirectoriesWakeThePoller) {
  // A linked worktree keeps its own HEAD under worktrees/wt, while branches live in the shared
  // .git, so both directories are needed as prefixes. The first lies inside the second, so its
  // HEAD matches both.
  WatchContext ctx = context({"/r/wt"}, {"/r/main/.git/worktrees/wt", "/r/main/.git"});
  on_fs_event(ctx, event(Kind::ModifyName, {"/r/main/.git/worktrees/wt/HEAD"}));
  EXPECT_TRUE(ctx.pending->git_wake.try_take());
  on_fs_event(ctx, event(Kind::ModifyName, {"/r/main/.git/refs/heads/feature"}));
  EXPECT_TRUE(ctx.pending->git_wake.try_take());
  EXPECT_TRUE(take_pending(*ctx.pending).paths.empty());
}

TEST(PendingChanges, TheSetIsCappedAndAFullRescanDropsLaterPaths) {
  PendingChanges pending;
  std::vector<std::string> paths;
  // The names are distinct, so they fill the set to exactly kMaxPendingPaths entries.
  for (std::size_t i = 0; i < kMaxPendingPaths; ++i) paths.push_back("f" + std::to_string(i));
  record_paths(pending, paths);
  record_paths(pending, {"f0"});  // not new: still at the cap
  TakenChanges at_cap = take_pending(pending);
  EXPECT_EQ(at_cap.paths.size(), kMaxPendingPaths);
  EXPECT_FALSE(at_cap.full_rescan);

  record_paths(pending, paths);
  // The set is already full again, so new names push it over the cap. The paths collected so far
  // are then discarded too, leaving only the full rescan.
  record_paths(pending, {"one-more", "and-another"});
  TakenChanges over = take_pending(pending);
  EXPECT_TRUE(over.paths.empty());
  EXPECT_TRUE(over.full_rescan);
  // The same overflow seen through next_batch. Its second argument is false, so the full pass can
  // come only from the overflow.
  EXPECT_TRUE(std::holds_alternative<FullPass>(*[&] {
    record_paths(pending, paths);
    record_paths(pending, {"x"});
    return next_batch(pending, false);
  }()));

  // While a full rescan is pending, nothing is kept; the set survives a request.
  record_paths(pending, {"kept"});
  // Unlike an overflow, an explicit request keeps what was recorded before it: "kept" is still
  // returned below, next to the full rescan flag.
  request_full_rescan(pending);
  record_paths(pending, {"dropped"});
  TakenChanges taken = take_pending(pending);
  EXPECT_EQ(sorted(taken.paths), std::vector<std::string>{"kept"});
  EXPECT_TRUE(taken.full_rescan);
  // Taking the changes also resets the flag, so one request leads to one full rescan.
  EXPECT_FALSE(take_pending(pending).full_rescan);
}

TEST(NextBatch, FocusedFullOrNothing) {
  // All names share the folder d, so even 4000 scopes yield a single entry in folders.
  auto many = [](std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back("d/f" + std::to_string(i));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool full_rescan;
    // Asks for a full pass, but only has an effect when something is pending: with no paths and no
    // rescan the result is still "none".
    bool want_full;
    // "none", "full" or "focused"
    const char* result;
    // Left empty in a focused row, this means only the number of scopes is checked.
    std::vector<std::string> scopes;
    // The parent folders of the remaining scopes, without duplicates. a/b/c.txt gives a and a/b,
    // and x at the root gives none. When a/b itself is a scope, a/b/c.txt is covered by it and
    // only a remains.
    std::vector<std::string> folders;
  };
  // The last two rows pin the limit: 4000 scopes still make a focused pass, one more turns it into
  // a full one.
  const std::vector<Case> cases = {
      {"one file", {"src/main.c"}, false, false, "focused", {"src/main.c"}, {"src"}},
      {"a folder covers its files", {"a/b", "a/b/c.txt"}, false, false, "focused", {"a/b"}, {"a"}},
      {"deep", {"a/b/c.txt", "x"}, false, false, "focused", {"a/b/c.txt", "x"}, {"a", "a/b"}},
      {"ab is not below a", {"a", "ab/x"}, false, false, "focused", {"a", "ab/x"}, {"ab"}},
      {"slashes trimmed", {"/a/x/", "/", ""}, false, false, "focused", {"a/x"}, {"a"}},
      {"only slashes", {"/", "//"}, false, false, "none", {}, {}},
      {"nothing", {}, false, false, "none", {}, {}},
      {"nothing, full wanted", {}, false, true, "none", {}, {}},
      {"full wanted", {"a"}, false, true, "full", {}, {}},
      {"full rescan set", {}, true, false, "full", {}, {}},
      {"4000 scopes", many(4000), false, false, "focused", {}, {"d"}},
      {"4001 scopes", many(4001), false, false, "full", {}, {}},
  };
  for (const Case& c : cases) {
    PendingChanges pending;
    record_paths(pending, c.paths);
    // Requested after recording, because record_paths drops paths while a full rescan is pending.
    if (c.full_rescan) request_full_rescan(pending);
    std::optional<IndexBatch> batch = next_batch(pending, c.want_full);
    // The empty optional is tested first, since dereferencing it to look at the variant would be
    // undefined behaviour.
    std::string got = !batch                                     ? "none"
                      : std::holds_alternative<FullPass>(*batch) ? "full"
                                                                 : "focused";
    ASSERT_EQ(got, c.result) << c.name;
    if (got == "focused") {
      const auto& focused = std::get<FocusedPass>(*batch);
      // Comparing with the input count works for the 4000-path row because its paths are distinct
      // and none lies below another, so none is merged away.
      if (!c.scopes.empty())
        EXPECT_EQ(focused.scopes, c.scopes) << c.name;
      else
        EXPECT_EQ(focused.scopes.size(), c.paths.size()) << c.name;
      EXPECT_EQ(focused.folders, c.folders) << c.name;
    }
    // The batch took everything.
    EXPECT_FALSE(next_batch(pending, false).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace qm::fswatch
