// The watch registry on a real runtime: one supervisor per slug, replacement,
// stopping (also of slugs never watched and during a slow opening), and the
// two maps kept in step under concurrent starts and stops.
#include "watch/registry.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "repos/checkout.h"
#include "watch/supervisor.h"
#include "watch/watch_fixture.h"

namespace qm::watch {
namespace {

using state::RepoAvailability;
using qm::testing::eventually;
using testing::WatchTest;

using Registry = WatchTest;

// The first supervisor is brought to a running poller, then the same slug is started again with
// its probe held, so the replacement can be seen before it opens.
TEST_F(Registry, StartingASlugTwiceLeavesOneSupervisorAndAbortsTheFirst) {
  make_repo("demo");
  // Holds the second opening's probe until the test has seen the new state.
  struct Hold {
    // Set by the test thread and read by the probe on another thread, hence atomic.
    std::atomic<bool> on{false};
    std::promise<void> release;
    // A shared future lets more than one probe wait on the same release, and once released it lets
    // later probes straight through.
    std::shared_future<void> released = release.get_future().share();
  };
  auto hold = std::make_shared<Hold>();
  seams_.probe_check = [hold](const std::filesystem::path& path) {
    if (hold->on) hold->released.wait();
    return repos::has_git_dir(path);
  };
  start();
  auto first = start_watching(state_, row(1, "demo"));
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  ASSERT_TRUE(eventually([&] { return poller_->running == 1; }));

  // Raised after the first opening is through, so the first supervisor reaches its poller
  // unhindered.
  hold->on = true;
  auto second = start_watching(state_, row(1, "demo"));
  // A second start does not reuse the state: it returns a new one, and the map already holds it
  // while its opening is still blocked.
  EXPECT_NE(first, second);
  EXPECT_EQ(repo_of("demo"), second);
  EXPECT_EQ(second->availability.get(), RepoAvailability::starting());
  hold->release.set_value();
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  // Two starts with one still running mean that the first body ended; had both supervisors lived,
  // running would settle at 2.
  EXPECT_TRUE(eventually([&] { return poller_->starts == 2 && poller_->running == 1; }))
      << "the first supervisor's poller was aborted";
  EXPECT_EQ(state_->watchers.size(), 1u);
  EXPECT_EQ(state_->watchers.get("demo")->tasks.size(), 1u);
  EXPECT_EQ(log_.count("INFO watching slug=demo"), 2u);
}

TEST_F(Registry, StoppingAbortsTheTasksAndEmptiesBothMapsAndAnUnknownSlugOnlyLogs) {
  make_repo("demo");
  start();
  start_watching(state_, row(1, "demo"));
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  ASSERT_TRUE(eventually([&] { return poller_->running == 1; }));
  // The handle is copied before the stop because the stop removes the map entry; the copy can
  // still tell when the task ended.
  const auto handle = state_->watchers.get("demo")->tasks.front();

  stop_watching(state_, "demo");
  // Both maps are empty as soon as stop_watching returns, while the aborted tasks end a little
  // later, which is why the next check on them waits.
  EXPECT_EQ(repo_of("demo"), nullptr);
  EXPECT_FALSE(state_->watchers.get("demo").has_value());
  EXPECT_TRUE(eventually([&] { return handle.finished() && poller_->running == 0; }));
  EXPECT_TRUE(log_.has("INFO stopped watching slug=demo\n"));

  // A slug without an entry takes the same path and logs the same line, and neither map gains an
  // entry.
  stop_watching(state_, "x");
  EXPECT_TRUE(log_.has("INFO stopped watching slug=x\n"));
  EXPECT_EQ(state_->repos.size(), 0u);
  EXPECT_EQ(state_->watchers.size(), 0u);
}

TEST_F(Registry, StoppingDuringASlowOpeningLeavesNothingBehind) {
  make_repo("demo");
  struct Gate {
    // A promise can be set once, so a second run of the opening job would throw here; this case
    // expects a single opening.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned{false};
  };
  auto gate = std::make_shared<Gate>();
  seams_.open_job = [gate](const auto& state, const auto& repo) {
    gate->entered.set_value();
    gate->released.wait();
    auto result = open_repo_job(state, repo);
    gate->returned = true;
    return result;
  };
  start();
  // Held weakly, so the test itself does not keep the state alive and the expiry check below can
  // succeed.
  std::weak_ptr<state::RepoState> repo = start_watching(state_, row(1, "demo"));
  // From here on the job is known to be blocked inside the opening, so the stop below lands in the
  // middle of it.
  ASSERT_EQ(gate->entered.get_future().wait_for(qm::testing::kPatience), std::future_status::ready);
  const auto handle = state_->watchers.get("demo")->tasks.front();

  stop_watching(state_, "demo");
  // The job is still waiting for its release, so a finished handle shows that the supervisor does
  // not wait for a blocking job once aborted.
  ASSERT_TRUE(eventually([&] { return handle.finished(); })) << "left the job at once";
  gate->release.set_value();
  ASSERT_TRUE(eventually([&] { return gate->returned.load(); }));
  // The job's result is dropped with the job, and the state with it.
  EXPECT_TRUE(eventually([&] { return repo.expired(); }));
  EXPECT_FALSE(log_.has("INFO watching slug=demo"));
  EXPECT_EQ(repos_changed(), 0);
  EXPECT_EQ(poller_->starts, 0);
}

TEST_F(Registry, ConcurrentStartsAndStopsOfOneSlugKeepTheMapsInStep) {
  make_repo("demo");
  start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Threads 0 and 2 begin with a start, 1 and 3 with a stop, and each alternates: 50 starts
        // and 50 stops per thread, 200 of each in all.
        if ((i + t) % 2 == 0) {
          start_watching(state_, row(1, "demo"));
        } else {
          stop_watching(state_, "demo");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The order in which the threads finished is unknown, so one last start makes the final state
  // definite.
  start_watching(state_, row(1, "demo"));
  auto watch = state_->watchers.get("demo");
  ASSERT_TRUE(watch.has_value());
  // A finished task here would mean that the watcher map kept a supervisor which a later start or
  // stop had already aborted.
  EXPECT_FALSE(watch->tasks.front().finished());
  // The one left is the supervisor of the state in the map: it opens it.
  EXPECT_TRUE(becomes("demo", RepoAvailability::ready()));
  // One running poller also shows that none of the earlier supervisors left its own behind.
  EXPECT_TRUE(eventually([&] { return poller_->running == 1; }));

  stop_watching(state_, "demo");
  EXPECT_TRUE(eventually([&] { return poller_->running == 0; }));
  EXPECT_EQ(state_->repos.size(), 0u);
  EXPECT_EQ(state_->watchers.size(), 0u);
}

TEST(RecordTaskFailure, KeepsOnlyTheLastText) {
  state::RepoState::Init init;
  init.slug = "demo";
  state::RepoState repo(std::move(init));
  record_task_failure(repo, "first");
  record_task_failure(repo, "second");
  EXPECT_EQ(repo.last_error(), "second");
}

}  // namespace
}  // namespace qm::watch
