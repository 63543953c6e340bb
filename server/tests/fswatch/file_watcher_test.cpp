// The file watcher on real folders and real inotify: what reaches the
// repository's PendingChanges when files, folders and git change.
#include "fswatch/file_watcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "support/git_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::fswatch {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::TempDir;
using testing::write_file;

std::size_t kernel_watches() {
  std::size_t count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(fd.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("inotify wd:")) ++count;
    }
  }
  return count;
}

// The kernel watches once those of earlier tests are gone: a closed watcher's
// are removed by the notification thread, after close() returned.
std::size_t settled_watches() {
  EXPECT_TRUE(eventually([] { return kernel_watches() == 0; }));
  return kernel_watches();
}

// A watcher over a checkout folder, with what it recorded gathered across batches.
class Watched {
 public:
  explicit Watched(const fs::path& checkout, std::size_t max_folders = 100000) {
    WatchContext context;
    context.prefixes.work_tree = {checkout};
    context.pending = pending_;
    auto made = FileWatcher::create(std::move(context), checkout, "demo", max_folders);
    if (auto* error = std::get_if<std::string>(&made)) {
      error_ = *error;
    } else {
      watcher_ = std::get<std::shared_ptr<FileWatcher>>(made);
      watcher_->mark_active();
    }
  }
  ~Watched() {
    if (watcher_) watcher_->close();
  }

  // Gathers pending paths until `done` holds for them (or a full rescan came).
  bool wait_for(const std::function<bool(const std::set<std::string>&)>& done) {
    return eventually([&] {
      TakenChanges taken = take_pending(*pending_);
      seen_.insert(taken.paths.begin(), taken.paths.end());
      full_ = full_ || taken.full_rescan;
      return done(seen_);
    });
  }
  bool wait_for_path(const std::string& path) {
    return wait_for([&](const std::set<std::string>& s) { return s.contains(path); });
  }
  void forget() {
    seen_.clear();
    full_ = false;
  }

  std::shared_ptr<PendingChanges> pending_ = std::make_shared<PendingChanges>();
  std::shared_ptr<FileWatcher> watcher_;
  std::string error_;
  std::set<std::string> seen_;
  bool full_ = false;
};

bool covers(const std::set<std::string>& seen, const std::string& path) {
  return std::any_of(seen.begin(), seen.end(),
                     [&](const std::string& s) { return s == path || path.starts_with(s + "/"); });
}

TEST(FileWatcher, FileChangesNewFoldersAndRenamedFolders) {
  TempDir dir;
  fs::create_directories(dir / "src/old");
  write_file(dir / "src/main.c", "int main;\n");
  Watched w(dir.path());
  ASSERT_TRUE(w.watcher_) << w.error_;

  write_file(dir / "src/main.c", "int main(void);\n");
  ASSERT_TRUE(w.wait_for_path("src/main.c"));
  // The wake-up follows the recorded path; it need not be there the moment the
  // path is.
  EXPECT_TRUE(eventually([&] { return w.pending_->index_wake.try_take(); }));

  // Written in one go with the folder: made before its watch could exist.
  testing::run_shell_ok("mkdir -p " + (dir / "fresh/deeper").string() + " && echo a > " +
                        (dir / "fresh/deeper/a.txt").string());
  ASSERT_TRUE(w.wait_for([](const auto& s) { return covers(s, "fresh/deeper/a.txt"); }));
  w.forget();
  write_file(dir / "fresh/deeper/b.txt", "b\n");
  ASSERT_TRUE(w.wait_for_path("fresh/deeper/b.txt"));

  fs::rename(dir / "src/old", dir / "src/new");
  ASSERT_TRUE(
      w.wait_for([](const auto& s) { return s.contains("src/old") && s.contains("src/new"); }));
  w.forget();
  write_file(dir / "src/new/x.c", "x\n");
  ASSERT_TRUE(w.wait_for_path("src/new/x.c"));
  EXPECT_FALSE(covers(w.seen_, "src/old/x.c"));
  EXPECT_FALSE(w.full_);
}

TEST(FileWatcher, NoiseFoldersAreNotWatchedAndAFolderChmodRecordsNothing) {
  TempDir dir;
  fs::create_directories(dir / "node_modules/pkg");
  fs::create_directories(dir / "Build.noindex/obj");
  fs::create_directories(dir / "src");
  const std::size_t before = settled_watches();
  Watched w(dir.path());
  ASSERT_TRUE(w.watcher_) << w.error_;
  // The checkout and src: neither the noise folder nor the .noindex folder.
  EXPECT_EQ(kernel_watches() - before, 2u);

  ASSERT_EQ(::chmod((dir / "src").c_str(), 0700), 0);
  write_file(dir / "node_modules/pkg/index.js", "x\n");
  write_file(dir / "marker", "m\n");  // events arrive in order: the marker comes last
  ASSERT_TRUE(w.wait_for_path("marker"));
  EXPECT_EQ(w.seen_, std::set<std::string>{"marker"});
}

TEST(FileWatcher, ACheckoutTouching30000FilesGivesAFullPass) {
  TempDir dir;
  testing::GitRepo repo(dir / "repo");
  for (int d = 0; d < 300; ++d) {
    fs::create_directories(repo.path() / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f) {
      std::ofstream(repo.path() / ("d" + std::to_string(d)) / ("f" + std::to_string(f))) << d << f;
    }
  }
  repo.commit_all("many");
  // A branch with an empty tree: checking it out removes every file.
  repo.git("branch slim $(git commit-tree $(git mktree </dev/null) -m slim)");

  Watched w(repo.path());
  ASSERT_TRUE(w.watcher_) << w.error_;
  repo.git("checkout -q slim");
  // Nothing takes the pending paths meanwhile, as while the indexer is busy:
  // taking them as they come would keep the set below its limit.
  ASSERT_TRUE(testing::eventually([&] { return full_rescan_requested(*w.pending_); }));
  const std::optional<IndexBatch> batch = next_batch(*w.pending_, false);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(std::holds_alternative<FullPass>(*batch));
}

TEST(FileWatcher, AFolderCapRefusesTheWatcherAndLeavesNoWatch) {
  TempDir dir;
  for (int i = 0; i < 10; ++i) fs::create_directories(dir / ("d" + std::to_string(i)));
  const std::size_t before = settled_watches();
  Watched w(dir.path(), 10);  // 11 folders with the checkout itself
  EXPECT_FALSE(w.watcher_);
  EXPECT_NE(w.error_.find("10"), std::string::npos) << w.error_;
  EXPECT_EQ(kernel_watches(), before);
  Watched fits(dir.path(), 11);
  EXPECT_TRUE(fits.watcher_) << fits.error_;
}

TEST(FileWatcher, ALimitHitLaterDegradesToPolling) {
  TempDir dir;
  fs::create_directories(dir / "a");
  Watched w(dir.path(), 2);
  ASSERT_TRUE(w.watcher_) << w.error_;
  EXPECT_TRUE(w.pending_->events_active.load());
  fs::create_directories(dir / "b");
  ASSERT_TRUE(eventually([&] { return w.watcher_->degraded(); }));
  EXPECT_FALSE(w.pending_->events_active.load());
  // The full walk and the poller's wake-up are asked for after the watcher
  // marks itself degraded.
  EXPECT_TRUE(eventually([&] { return take_pending(*w.pending_).full_rescan; }));
  EXPECT_TRUE(eventually([&] { return w.pending_->git_wake.try_take(); }));
  w.watcher_->mark_active();  // a late opening step cannot turn it back on
  EXPECT_FALSE(w.pending_->events_active.load());
}

}  // namespace
}  // namespace qm::fswatch
