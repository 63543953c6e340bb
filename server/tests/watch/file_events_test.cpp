// The file-event steps of opening a repository on real checkouts: which git
// directories are watched, which are refused, and what a failed watcher logs.
#include "watch/file_events.h"

#include <gtest/gtest.h>

#include "state/repo_state.h"
#include "fswatch/file_watcher.h"
#include "fswatch/pending_changes.h"
#include "os/tree_watch.h"
#include "support/git_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::watch {
namespace {

namespace fs = std::filesystem;

// The kernel watches once those of earlier tests are gone: a closed watcher's
// are removed by the notification thread, after close() returned.
std::size_t settled_watch_count() {
  // If the count never reaches zero, the failure is recorded here and the leftover count is
  // returned, so callers compare against a real baseline rather than an assumed zero.
  EXPECT_TRUE(testing::eventually([] { return os::inotify_watch_count() == 0; }));
  return os::inotify_watch_count();
}

std::shared_ptr<state::RepoState> repo_at(const fs::path& path) {
  state::RepoState::Init init;
  init.slug = "demo";
  init.path = path;
  return std::make_shared<state::RepoState>(std::move(init));
}

TEST(FileEvents, ALinkedWorktreeWatchesItsGitDirectoryAndTheCommonOne) {
  testing::use_fixture_git_environment();
  testing::TempDir dir;
  testing::GitRepo main(dir / "main");
  main.write("a.txt", "a\n");
  main.commit_all("first");
  main.git("worktree add -q " + (dir / "wt").string() + " -b wt");
  EXPECT_TRUE(separate_git_dirs(main.path()).empty());
  // The expected paths are compared as exact values, so the main checkout is resolved first; a
  // link in the temporary path would otherwise make equal directories look different.
  const fs::path real_main = fs::canonical(main.path());
  // The order is part of the result: the worktree's own git directory comes first, then the common
  // one that holds the shared refs.
  EXPECT_EQ(separate_git_dirs(dir / "wt"),
            (std::vector<fs::path>{real_main / ".git/worktrees/wt", real_main / ".git"}));

  auto repo = repo_at(dir / "wt");
  std::shared_ptr<fswatch::FileWatcher> watcher = open_file_watcher(*repo);
  ASSERT_TRUE(watcher);
  fswatch::PendingChanges& pending = *repo->pending;
  testing::write_file(dir / "wt/new.txt", "n\n");
  // Waiting for the index wake-up first shows that the new file's event has arrived, which gives
  // the check on git_wake after it a meaning.
  ASSERT_TRUE(testing::eventually([&] { return pending.index_wake.try_take(); }));
  EXPECT_FALSE(pending.git_wake.try_take());
  main.git("update-ref refs/heads/shared HEAD");  // in the common directory
  EXPECT_TRUE(testing::eventually([&] { return pending.git_wake.try_take(); }));
  EXPECT_TRUE(pending.refs_touched.exchange(false));
  // HEAD of a linked worktree lives in its own git directory, so this wake-up needs the first of
  // the two watched directories, as the ref update above needed the second.
  testing::write_file(real_main / ".git/worktrees/wt/HEAD", main.git("rev-parse HEAD") + "\n");
  EXPECT_TRUE(testing::eventually([&] { return pending.git_wake.try_take(); }));
  // Taking the wake-ups left the collected paths alone, so new.txt is still pending here, named
  // relative to the checkout.
  EXPECT_TRUE(fswatch::take_pending(pending).paths.contains("new.txt"));
  watcher->close();
}

TEST(FileEvents, AGitFileNamingTheRootOrAFolderAboveIsRefused) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string gitdir;
  } cases[] = {
      {"the root", "/"},
      {"above the checkout", dir.path().string()},
      {"the checkout itself", "."},
      {"no HEAD inside", (dir / "empty").string()},
  };
  // The folder exists, so what the last case lacks is a HEAD and not the directory itself.
  fs::create_directories(dir / "empty");
  for (const Case& c : cases) {
    const fs::path checkout = dir / "co";
    fs::create_directories(checkout);
    testing::write_file(checkout / ".git", "gitdir: " + c.gitdir + "\n");
    const std::size_t before = settled_watch_count();
    testing::LogCapture log;
    auto repo = repo_at(checkout);
    std::shared_ptr<fswatch::FileWatcher> watcher = open_file_watcher(*repo);
    std::string text = log.text();
    EXPECT_NE(text.find("could not watch git directory"), std::string::npos) << c.name << text;
    ASSERT_TRUE(watcher) << c.name;
    // The checkout holds a .git file and no subfolder, so it costs one watch; following a refused
    // gitdir would have added more.
    EXPECT_EQ(os::inotify_watch_count(), before + 1) << c.name << ": the checkout alone";
    watcher->close();
    fs::remove_all(checkout);
  }
}

TEST(FileEvents, TooManyFoldersMeansNoWatcherAWarningAndNoWatchLeft) {
  testing::TempDir dir;
  // Ten subfolders and co itself make eleven folders, against the limit of 10 passed below.
  for (int i = 0; i < 10; ++i) fs::create_directories(dir / "co" / ("d" + std::to_string(i)));
  auto repo = repo_at(dir / "co");
  const std::size_t before = settled_watch_count();
  testing::LogCapture log;
  EXPECT_FALSE(open_file_watcher(*repo, 10));
  std::string text = log.text();
  EXPECT_NE(text.find("file events unavailable; polling instead"), std::string::npos) << text;
  EXPECT_NE(text.find("slug=demo"), std::string::npos) << text;
  // Compared without waiting: watches placed before the limit was met must be gone by the time the
  // call returns.
  EXPECT_EQ(os::inotify_watch_count(), before);
  EXPECT_FALSE(repo->pending->events_active.load());
}

}  // namespace
}  // namespace qm::watch
