// The inotify tree watch on real folders: overflow while the callback is held,
// close from any thread, kernel watches shared between watches and removed
// with their last user, folders moving out, a root going away.
#include "os/tree_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::os {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::TempDir;
using testing::write_file;

// Every notification a watch delivered, in order.
struct Recorder {
  // Callbacks run on the notification thread while the test thread polls, so every access to the
  // fields below takes this lock.
  std::mutex mu;
  std::vector<FsNotification> seen;
  std::size_t calls = 0;

  // The returned function keeps a pointer to this recorder, so the recorder has to stay in place
  // for as long as the watch can deliver. The tests declare it before the watch.
  TreeWatch::Callback callback() {
    return [this](const FsNotification& n) {
      std::lock_guard lock(mu);
      seen.push_back(n);
      ++calls;
    };
  }
  // Matches whole paths as the watch spells them and looks through all the paths of an event,
  // since one event can carry several. Errors are skipped.
  bool saw_path(const fs::path& path) {
    std::lock_guard lock(mu);
    for (const auto& n : seen) {
      if (const auto* e = std::get_if<FsEvent>(&n)) {
        if (std::find(e->paths.begin(), e->paths.end(), path) != e->paths.end()) return true;
      }
    }
    return false;
  }
  bool saw_rescan() {
    std::lock_guard lock(mu);
    return std::any_of(seen.begin(), seen.end(), [](const FsNotification& n) {
      const auto* e = std::get_if<FsEvent>(&n);
      return e && e->rescan;
    });
  }
  // Hands out a copy of the first error, usable after the lock is released. Entries are only
  // appended, so repeated calls agree once there is one.
  std::optional<FsError> error() {
    std::lock_guard lock(mu);
    for (const auto& n : seen) {
      if (const auto* e = std::get_if<FsError>(&n)) return *e;
    }
    return std::nullopt;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// The kernel watches once those of earlier tests are gone: a closed watch's
// are removed by the notification thread, after close() returned.
std::size_t settled_watch_count() {
  // A timeout fails the test without ending it; the count is then read afresh, so the callers'
  // sums relative to it still start from the real number.
  EXPECT_TRUE(eventually([] { return inotify_watch_count() == 0; }));
  return inotify_watch_count();
}

// An empty optional from add_root means success. The local `made` drops its share on return, which
// lets a caller close the watch by resetting its own pointer.
std::shared_ptr<TreeWatch> watch_of(Recorder& r, const fs::path& root) {
  auto made = TreeWatch::create(r.callback());
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<TreeWatch>>(made));
  auto w = std::get<std::shared_ptr<TreeWatch>>(made);
  EXPECT_EQ(w->add_root(root, nullptr), std::nullopt);
  return w;
}

TEST(TreeWatch, HeldCallbackOverflowRewalksAndReportsARescan) {
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  Recorder r;
  auto inner = r.callback();
  auto made = TreeWatch::create([&](const FsNotification& n) {
    {
      // Only the first notification waits here; later ones find `held` set and pass. Waiting gives
      // up `mu`, which lets the test thread see `held` and set `release`.
      std::unique_lock lock(mu);
      if (!held) {
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      }
    }
    inner(n);
  });
  auto w = std::get<std::shared_ptr<TreeWatch>>(made);
  ASSERT_EQ(w->add_root(dir.path(), nullptr), std::nullopt);

  write_file(dir / "first", "1");
  {
    // The flood must not start before the callback is known to be stuck, or the events could be
    // drained as they come.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testing::kPatience, [&] { return held; }));
  }
  // Into the watched root: a folder made now would get its watch only later.
  for (int i = 0; i < 20000; ++i) std::ofstream(dir / std::to_string(i)) << i;
  // By default the kernel queues at most 16384 events for one inotify instance, fewer than 20000
  // new files cause. This folder's creation event can thus be lost, leaving the new walk to find
  // it.
  fs::create_directories(dir / "made-meanwhile");
  {
    // Set under the lock so the waiting callback cannot miss the change between testing `release`
    // and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return r.saw_rescan(); }));
  // Written only after the rescan was reported: an event for this file needs a watch on the new
  // folder itself, not just on the root.
  write_file(dir / "made-meanwhile/x", "x");
  EXPECT_TRUE(eventually([&] { return r.saw_path(dir / "made-meanwhile/x"); }));
  w->close();
}

TEST(TreeWatch, NoCallbackAfterCloseAndNoWatchLeft) {
  TempDir dir;
  fs::create_directories(dir / "a/sub");
  fs::create_directories(dir / "fence");
  const std::size_t before = settled_watch_count();
  Recorder ra;
  Recorder rf;
  auto a = watch_of(ra, dir / "a");
  auto fence = watch_of(rf, dir / "fence");
  // Three folders are watched: a, a/sub and fence.
  EXPECT_EQ(inotify_watch_count(), before + 3);

  a->close();
  const std::size_t calls = ra.count();
  write_file(dir / "a/sub/late", "x");
  // One thread delivers in queue order: once the fence saw its file, the
  // closed watch's event was handled (and dropped) before it.
  write_file(dir / "fence/f", "x");
  ASSERT_TRUE(eventually([&] { return rf.saw_path(dir / "fence/f"); }));
  EXPECT_EQ(ra.count(), calls);
  EXPECT_TRUE(eventually([&] { return inotify_watch_count() == before + 1; }));
  fence.reset();  // the destructor closes
  EXPECT_TRUE(eventually([&] { return inotify_watch_count() == before; }));
}

TEST(TreeWatch, CloseFromInsideTheCallback) {
  TempDir dir;
  // Declared ahead of the callback, which needs the pointer before create() has returned it. It is
  // assigned before add_root, so no event can arrive while it is still null.
  std::shared_ptr<TreeWatch> w;
  std::atomic<int> calls{0};
  auto made = TreeWatch::create([&](const FsNotification&) {
    ++calls;
    w->close();
  });
  w = std::get<std::shared_ptr<TreeWatch>>(made);
  ASSERT_EQ(w->add_root(dir.path(), nullptr), std::nullopt);
  Recorder rf;
  TempDir fence_dir;
  auto fence = watch_of(rf, fence_dir.path());
  write_file(dir / "one", "1");
  write_file(dir / "two", "2");
  write_file(fence_dir / "f", "x");
  ASSERT_TRUE(eventually([&] { return rf.saw_path(fence_dir / "f"); }));
  // The first event closes the watch from within its own callback. Whatever else "one" and "two"
  // caused is dropped, and the fence file, written last, shows that their turn has passed.
  EXPECT_EQ(calls.load(), 1);
}

TEST(TreeWatch, TwoWatchesOfOneFolderShareItsKernelWatch) {
  TempDir dir;
  fs::create_directories(dir / "common/refs");
  const std::size_t before = settled_watch_count();
  Recorder r1;
  Recorder r2;
  auto w1 = watch_of(r1, dir / "common");
  auto w2 = watch_of(r2, dir / "common");
  // The folder and its refs, counted once although two watches cover both.
  EXPECT_EQ(inotify_watch_count(), before + 2);
  w1->close();
  write_file(dir / "common/refs/x", "1");
  ASSERT_TRUE(eventually([&] { return r2.saw_path(dir / "common/refs/x"); }));
  // Closing the first watch must not take the kernel watches away from the second.
  EXPECT_EQ(inotify_watch_count(), before + 2);
  w2->close();
  EXPECT_TRUE(eventually([&] { return inotify_watch_count() == before; }));
}

TEST(TreeWatch, AFolderMovedOutIsUnwatchedAndAFilterKeepsFoldersOut) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir / "tree/sub/deeper");
  fs::create_directories(dir / "tree/skipped/below");
  const std::size_t before = settled_watch_count();
  Recorder r;
  auto made = TreeWatch::create(r.callback());
  auto w = std::get<std::shared_ptr<TreeWatch>>(made);
  // The filter would accept "skipped/below" if asked, so the count of three (tree, sub, deeper)
  // shows that a refused folder is not entered at all.
  ASSERT_EQ(w->add_root(dir / "tree", [](std::string_view rel) { return rel != "skipped"; }),
            std::nullopt);
  EXPECT_EQ(inotify_watch_count(), before + 3);

  fs::rename(dir / "tree/sub", outside / "sub");
  // Wait for both moved folders to lose their watches before writing into them; until then an
  // event from there would be no surprise.
  ASSERT_TRUE(eventually([&] { return inotify_watch_count() == before + 1; }));
  write_file(outside / "sub/deeper/x", "x");
  write_file(dir / "tree/skipped/below/y", "y");
  write_file(dir / "tree/marker", "m");
  ASSERT_TRUE(eventually([&] { return r.saw_path(dir / "tree/marker"); }));
  // A leftover watch could report the file under its new place or under the path it was first
  // watched by, so both are checked. The marker, written last, makes the absence meaningful.
  EXPECT_FALSE(r.saw_path(outside / "sub/deeper/x"));
  EXPECT_FALSE(r.saw_path(dir / "tree/sub/deeper/x"));
  EXPECT_FALSE(r.saw_path(dir / "tree/skipped/below/y"));
  w->close();
}

TEST(TreeWatch, ARemovedRootIsAnError) {
  TempDir dir;
  fs::create_directories(dir / "root/sub");
  Recorder r;
  auto w = watch_of(r, dir / "root");
  fs::remove_all(dir / "root");
  ASSERT_TRUE(eventually([&] { return r.error().has_value(); }));
  // Losing the root must be distinguishable from running out of watches, and the text has to name
  // the folder concerned.
  EXPECT_FALSE(r.error()->limit_reached);
  EXPECT_NE(r.error()->text.find((dir / "root").string()), std::string::npos);
  w->close();
}

TEST(TreeWatch, SymbolicLinksAreNeverFollowed) {
  TempDir dir;
  TempDir elsewhere;
  fs::create_directories(dir / "tree");
  fs::create_directories(elsewhere / "big/inner");
  fs::create_directory_symlink(elsewhere / "big", dir / "tree/link");
  const std::size_t before = settled_watch_count();
  Recorder r;
  auto w = watch_of(r, dir / "tree");
  // Following the link would add big and inner, making three. The count is read without waiting,
  // so the walk has to be finished when add_root returns.
  EXPECT_EQ(inotify_watch_count(), before + 1);
  w->close();
}

}  // namespace
}  // namespace qm::os
