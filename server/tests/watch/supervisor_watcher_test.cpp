// The file watcher's life as the supervisor and the registry handle it, on a
// real inotify watcher over a real checkout: installed by the opening with
// events-active set, closed (its kernel watches gone, events-active cleared)
// when the repository becomes unavailable, stops being watched, or its state
// goes after a stop during a slow opening; none at all with file events off.
#include <gtest/gtest.h>

#include <future>

#include "fswatch/file_watcher.h"
#include "fswatch/pending_changes.h"
#include "watch/supervisor.h"
#include "watch/watch_fixture.h"

namespace qm::watch {
namespace {

namespace fs = std::filesystem;
using state::RepoAvailability;
using qm::testing::eventually;
using testing::WatchTest;

// Kernel watches held by this process's inotify instances.
int inotify_watches() {
  // Each watch is one "inotify wd:" line in the fdinfo of its descriptor, so a walk over every
  // descriptor sums the watches of all inotify instances. Other descriptors add nothing.
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    const std::string text = qm::testing::read_file(entry.path());
    for (auto at = text.find("inotify wd:"); at != std::string::npos;
         at = text.find("inotify wd:", at + 1)) {
      ++n;
    }
  }
  return n;
}

// The flag is set in the constructor because start() copies config_ into the state; a change made
// after it would not reach the server.
class SupervisorWatcher : public WatchTest {
 protected:
  SupervisorWatcher() { config_.fs_events = true; }
};

TEST_F(SupervisorWatcher, TheOpeningInstallsAWatcherAndAVanishedCheckoutClosesIt) {
  auto git = make_repo("demo");
  git.write("src/main.c", "int main;\n");
  git.commit_all("src");
  // A zero baseline before start() lets the later counts be put down to the watcher under test.
  ASSERT_EQ(inotify_watches(), 0);
  start();
  auto demo = start_watching(state_, row(1, "demo"));
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  EXPECT_NE(demo->fs_watcher(), nullptr);
  EXPECT_TRUE(demo->pending->events_active);
  EXPECT_GT(inotify_watches(), 0);
  EXPECT_FALSE(log_.has("file events unavailable"));

  // The folder is moved, not deleted, so the second half can put it back. notify() wakes the
  // supervisor to look at the checkout again.
  fs::rename(git.path() / ".git", config_.code_root / "demo.git.away");
  demo->retry.notify();
  ASSERT_TRUE(becomes("demo", RepoAvailability::unavailable(no_git_repository_reason(git.path()))));
  EXPECT_EQ(demo->fs_watcher(), nullptr);
  EXPECT_FALSE(demo->pending->events_active);
  // The count is polled, as the kernel watches may go a little after the pointer and the flag are
  // cleared.
  EXPECT_TRUE(eventually([] { return inotify_watches() == 0; }));

  fs::rename(config_.code_root / "demo.git.away", git.path() / ".git");
  demo->retry.notify();
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  EXPECT_NE(demo->fs_watcher(), nullptr);
  EXPECT_TRUE(demo->pending->events_active);
}

// `demo` keeps the state alive throughout, so the watcher's end cannot come from the state's
// destruction. The pointer and flag are checked without waiting: both must be cleared by the time
// stop_watching() returns.
TEST_F(SupervisorWatcher, StoppingClosesTheWatcherWhileTheStateIsStillHeld) {
  make_repo("demo");
  start();
  auto demo = start_watching(state_, row(1, "demo"));
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  ASSERT_GT(inotify_watches(), 0);
  stop_watching(state_, "demo");
  EXPECT_EQ(demo->fs_watcher(), nullptr);
  EXPECT_FALSE(demo->pending->events_active);
  EXPECT_TRUE(eventually([] { return inotify_watches() == 0; }));
}

TEST_F(SupervisorWatcher, AWatcherInstalledAfterAStopClosesWhenTheJobLetsGoOfTheState) {
  make_repo("demo");
  // Holds the opening at a known point: `entered` tells the test the job has begun, `released`
  // lets it go on. `returned` is atomic because the job's thread writes it while the test polls.
  struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned{false};
  };
  auto gate = std::make_shared<Gate>();
  // Must be set before start(), which copies seams_. A promise takes one value, so a second
  // opening would throw at set_value().
  seams_.open_job = [gate](const auto& state, const auto& repo) {
    gate->entered.set_value();
    gate->released.wait();
    auto result = open_repo_job(state, repo);
    gate->returned = true;
    return result;
  };
  start();
  // Only a weak pointer is kept; a shared one would hold the state and its watcher alive, and
  // expired() below could never become true.
  std::weak_ptr<state::RepoState> repo = start_watching(state_, row(1, "demo"));
  ASSERT_EQ(gate->entered.get_future().wait_for(qm::testing::kPatience), std::future_status::ready);
  // The stop comes while the job is held at the gate, so the whole of open_repo_job() runs after
  // it.
  stop_watching(state_, "demo");
  gate->release.set_value();
  ASSERT_TRUE(eventually([&] { return gate->returned.load(); }));
  EXPECT_TRUE(eventually([&] { return repo.expired(); }));
  EXPECT_TRUE(eventually([] { return inotify_watches() == 0; }));
  EXPECT_EQ(repos_changed(), 0);
}

// Uses the base fixture, whose configuration has fs_events false.
TEST_F(WatchTest, WithFileEventsOffThereIsNoWatcherAndNoWarning) {
  make_repo("demo");
  start();
  auto demo = start_watching(state_, row(1, "demo"));
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  EXPECT_EQ(demo->fs_watcher(), nullptr);
  EXPECT_FALSE(demo->pending->events_active);
  EXPECT_EQ(inotify_watches(), 0);
  EXPECT_FALSE(log_.has("file events unavailable"));
}

}  // namespace
}  // namespace qm::watch
