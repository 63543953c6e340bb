// The supervisor of one repository on a real runtime, over real git checkouts
// and real databases: opening, the availability it publishes and announces,
// probes, retries, and the restarts of its tasks. Task bodies, jobs and delays
// that a case must control come from the seams; everything else is production.
#include "watch/supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "fswatch/pending_changes.h"
#include "repos/checkout.h"
#include "runtime/wake_up.h"
#include "sqlite/connection.h"
#include "watch/watch_fixture.h"

namespace qm::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using state::RepoAvailability;
using qm::testing::eventually;
using testing::BodyCounter;
using testing::WatchTest;

using Supervisor = WatchTest;

// Attempt 0 has no delay and attempt n has 2 to the power n seconds: 5 gives 32, 6 would give 64
// and is cut to 60. Attempt 1000 shows that the doubling does not overflow for large counts.
TEST(RestartDelay, DoublesFromTwoSecondsAndStopsAtSixty) {
  const std::vector<std::pair<std::uint32_t, int>> table = {
      {0, 0}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 60}, {7, 60}, {1000, 60}};
  for (auto [attempt, seconds] : table) {
    EXPECT_EQ(restart_delay(attempt), std::chrono::seconds(seconds)) << attempt;
  }
}

TEST_F(Supervisor, OpensACheckoutAndAnnouncesReadyOnce) {
  auto git = make_repo("demo");
  // The generations the opening stored, before any index pass moves them.
  seams_.indexer = testing::counted_body(std::make_shared<BodyCounter>());
  start();
  {
    // An index state left by earlier passes: the opening takes its generation.
    auto conn = store::index_conn(state_->index_db);
    // Repository 2 gets a stored generation of 7 while repository 1 has no row, so the checks at
    // the end tell a generation that was read from one that was created. The row must exist before
    // trunk is opened.
    conn->execute("INSERT INTO repo_index_state (repo_id, generation) VALUES (2, 7)");
  }
  auto demo = start_watching(state_, row(1, "demo"));
  auto trunk_git = make_repo("trunk");
  // The third argument is the default branch override that is checked against the opened state
  // below.
  start_watching(state_, row(2, "trunk", "trunk"));

  ASSERT_TRUE(becomes("demo", RepoAvailability::ready())) << log_.text();
  ASSERT_TRUE(becomes("trunk", RepoAvailability::ready())) << log_.text();
  EXPECT_TRUE(eventually([&] { return poller_->running == 2; }));
  // Two repositories became ready, so two announcements are expected; a third would mean that one
  // was announced twice.
  EXPECT_EQ(repos_changed_after(2), 2);
  EXPECT_TRUE(log_.has("INFO watching slug=demo path=" + git.path().string() + "\n"))
      << log_.text();

  // Detected, sampled and stored by the opening.
  EXPECT_EQ(demo->default_branch(), "main");
  // The opening itself stores the first refs snapshot; the replaced poller does not supply it.
  EXPECT_EQ(demo->refs_snapshot()->head, git.git("rev-parse HEAD"));
  auto trunk = repo_of("trunk");
  EXPECT_EQ(trunk->default_branch(), "trunk") << "an override stays the default branch";
  // The generation was taken over from the row inserted above and not reset.
  EXPECT_EQ(trunk->generation.load(), 7u);
  auto conn = store::index_conn(state_->index_db);
  // The opening created the missing row with generation 0, and the replaced indexer has not moved
  // it.
  EXPECT_EQ(conn->query_int64("SELECT generation FROM repo_index_state WHERE repo_id = 1"), 0);
  EXPECT_EQ(demo->generation.load(), 0u);
  EXPECT_EQ(demo->last_error(), std::nullopt);
}

TEST_F(Supervisor, AFolderWithoutGitIsUnavailableUntilItBecomesARepository) {
  fs::create_directories(config_.code_root / "plain");
  // Every opening begins with the probe; the first one waits until the test
  // has seen the state as start_watching left it.
  auto opened = std::make_shared<std::atomic<int>>(0);
  // Once the promise is set, its shared future stays ready, so the first probe is held and later
  // ones pass without waiting.
  auto seen = std::make_shared<std::promise<void>>();
  seams_.probe_check = [opened, go = seen->get_future().share()](const fs::path& path) {
    go.wait();
    // Counted after the wait, so the number is that of probes that got past the gate, not of those
    // that merely began.
    ++*opened;
    return repos::has_git_dir(path);
  };
  start();
  auto plain = start_watching(state_, row(1, "plain"));
  // The gate makes this check certain: without it the opening could already have failed and
  // replaced the starting state.
  EXPECT_EQ(plain->availability.get(), RepoAvailability::starting());
  seen->set_value();
  const auto reason = "no git repository at " + (config_.code_root / "plain").string() +
                      " — moved, deleted, or on a drive that is not connected";
  ASSERT_TRUE(becomes("plain", RepoAvailability::unavailable(reason)));
  EXPECT_EQ(repos_changed_after(1), 1);

  // The same reason again: an opening ran, nothing was announced. The wait
  // between openings takes a retry signal at once.
  const int before = *opened;
  plain->retry.notify();
  // The larger count shows that a new opening probed, and the waiting supervisor shows that this
  // opening is over. Both are needed before the absence of an announcement means anything.
  ASSERT_TRUE(eventually([&] { return *opened > before && plain->retry.waiting() == 1; }));
  EXPECT_EQ(repos_changed(), 0);
  EXPECT_EQ(poller_->starts, 0);

  // The repository is created in the folder that was already being watched, so the next retry
  // finds it at the same path.
  qm::testing::GitRepo git(config_.code_root / "plain");
  git.write("a.txt", "a\n");
  git.commit_all("first");
  plain->retry.notify();
  ASSERT_TRUE(becomes("plain", RepoAvailability::ready()));
  EXPECT_TRUE(eventually([&] { return poller_->running == 1; }));
  EXPECT_EQ(repos_changed_after(1), 1);
  EXPECT_FALSE(log_.has("repository became unavailable")) << "an opening logs nothing";
}

// The checkout goes from ready to unavailable and back, and the counters of both tasks are
// followed through the abort and the fresh start.
TEST_F(Supervisor, ACheckoutWhoseGitVanishesIsDroppedAndComesBackAtAttemptZero) {
  auto git = make_repo("demo");
  auto indexer = std::make_shared<BodyCounter>();
  seams_.indexer = testing::counted_body(indexer);
  auto delays = std::make_shared<std::atomic<int>>(0);
  // The delay function is replaced to count its calls. It returns zero, so a restart that wrongly
  // asked for a delay would show up in the count and not as a slow test.
  seams_.restart_delay = [delays](std::uint32_t) -> std::chrono::steady_clock::duration {
    ++*delays;
    return 0s;
  };
  start();
  auto demo = start_watching(state_, row(1, "demo"));
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  // Both bodies must be running before .git disappears; otherwise a count of zero afterwards could
  // mean that they had not started yet.
  ASSERT_TRUE(eventually([&] { return poller_->running == 1 && indexer->running == 1; }));
  EXPECT_EQ(repos_changed_after(1), 1);

  // The checkout folder itself stays in place and loses only its .git, so the probe has to look
  // for the repository and not just for the folder.
  fs::rename(git.path() / ".git", config_.code_root / "demo.git.away");
  demo->retry.notify();  // a probe at once, not 30 s after opening
  const auto reason = "no git repository at " + git.path().string() +
                      " — moved, deleted, or on a drive that is not connected";
  ASSERT_TRUE(becomes("demo", RepoAvailability::unavailable(reason)));
  EXPECT_TRUE(eventually([&] { return poller_->running == 0 && indexer->running == 0; }))
      << "both tasks aborted";
  EXPECT_TRUE(log_.has("WARN repository became unavailable slug=demo reason=" + reason))
      << log_.text();
  EXPECT_EQ(repos_changed_after(1), 1);
  // Aborting the tasks is not recorded as a task failure.
  EXPECT_EQ(demo->last_error(), std::nullopt);

  fs::rename(config_.code_root / "demo.git.away", git.path() / ".git");
  demo->retry.notify();
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  ASSERT_TRUE(eventually([&] { return poller_->running == 1 && indexer->running == 1; }));
  // One start per opening: 2 means that the bodies were started again for the second opening and
  // not restarted in between.
  EXPECT_EQ(poller_->starts, 2);
  EXPECT_EQ(indexer->starts, 2);
  EXPECT_EQ(*delays, 0) << "restarted at attempt 0, without a delay";
  EXPECT_EQ(repos_changed_after(1), 1);
  EXPECT_EQ(log_.count("INFO watching slug=demo"), 2u);
}

// A watched folder swapped for a link to a repository outside the code folder
// is not opened, and is dropped at the next probe; a link to a repository
// inside it is still this repository's folder.
TEST_F(Supervisor, ACheckoutThatNowLeadsOutOfTheCodeFolderIsUnavailable) {
  make_repo("demo");
  // This repository lies beside the code folder, and it is a valid one, so looking for a git
  // directory through the link would succeed. Its location alone is the reason to refuse it.
  qm::testing::GitRepo outside(dir_ / "outside");
  outside.write("secret.txt", "outside\n");
  outside.commit_all("outside");
  fs::create_directory_symlink(dir_ / "outside", config_.code_root / "swapped");
  make_repo("real-inside");
  fs::create_directory_symlink(config_.code_root / "real-inside", config_.code_root / "inside");
  start();
  auto demo = start_watching(state_, row(1, "demo"));
  start_watching(state_, row(2, "swapped"));
  start_watching(state_, row(3, "inside"));
  // The reason gives the path under the code root and not where the link leads.
  ASSERT_TRUE(
      becomes("swapped", RepoAvailability::unavailable("path escapes the code root: swapped")));
  EXPECT_EQ(repo_of("swapped")->default_branch(), "") << "never opened";
  ASSERT_TRUE(becomes("inside", RepoAvailability::ready()));
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));

  // The real checkout moves aside and a link takes its name, so the watched path is unchanged and
  // still leads to a repository. The next probe has to resolve the path again to notice the swap.
  fs::rename(config_.code_root / "demo", dir_ / "demo.away");
  fs::create_directory_symlink(dir_ / "outside", config_.code_root / "demo");
  demo->retry.notify();
  ASSERT_TRUE(becomes("demo", RepoAvailability::unavailable("path escapes the code root: demo")));
  EXPECT_TRUE(log_.has("WARN repository became unavailable slug=demo")) << log_.text();

  // This removes the link and leaves the repository it points to alone. It has to go first, since
  // a directory cannot be renamed onto a link.
  fs::remove(config_.code_root / "demo");
  fs::rename(dir_ / "demo.away", config_.code_root / "demo");
  demo->retry.notify();
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
}

// The signal is passed by value, so the coroutine's own frame keeps it alive while suspended.
// Captures of a lambda coroutine would live in the lambda object instead, which may be gone by
// then.
boost::asio::awaitable<void> wait_for_signal(std::shared_ptr<runtime::WakeUp> signal) {
  co_await signal->wait();
}

// One probe is made to hang and its timeout is fired by hand. Retries then must not start a second
// job, and the repository must come back once the first job returns.
TEST_F(Supervisor, AHungProbeIsNotRespondingAndNoSecondJobStartsUntilItReturns) {
  auto git = make_repo("demo");
  struct Gate {
    std::atomic<bool> hang{false};
    std::atomic<int> calls{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto gate = std::make_shared<Gate>();
  seams_.probe_check = [gate](const fs::path& path) {
    if (gate->hang) {
      // Calls are counted while the hang is on, so the probe of the first opening is left out and
      // the count starts with the one that hangs.
      ++gate->calls;
      gate->released.wait();
    }
    return repos::has_git_dir(path);
  };
  // The probe's patience runs out when the test says so, never on its own: a
  // probe that does not hang can take as long as a loaded machine needs.
  auto patience_ends = std::make_shared<runtime::WakeUp>();
  // The requested duration is ignored: the timeout ends when patience_ends is notified.
  seams_.probe_timeout = [patience_ends](std::chrono::steady_clock::duration) {
    return wait_for_signal(patience_ends);
  };
  start();
  auto demo = start_watching(state_, row(1, "demo"));
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  EXPECT_EQ(repos_changed_after(1), 1);

  gate->hang = true;
  demo->retry.notify();
  // The job must have reached the gate before its patience ends; otherwise the timeout could come
  // before there was a hanging job to speak of.
  ASSERT_TRUE(eventually([&] { return gate->calls == 1; }));
  patience_ends->notify();
  const auto reason = git.path().string() + " is not responding";
  ASSERT_TRUE(becomes("demo", RepoAvailability::unavailable(reason)));
  EXPECT_TRUE(log_.has("WARN repository became unavailable slug=demo reason=" + reason));
  EXPECT_EQ(repos_changed_after(1), 1);

  // Every opening probes first: while the job hangs, each answers at once
  // without a second job.
  for (int i = 0; i < 3; ++i) {
    demo->retry.notify();
    ASSERT_TRUE(eventually([&] { return demo->retry.waiting() == 1; }));
  }
  // The hang is still on, so a second job would have raised the count to 2.
  EXPECT_EQ(gate->calls, 1);
  EXPECT_EQ(availability("demo"), RepoAvailability::unavailable(reason));
  EXPECT_EQ(repos_changed(), 0);

  gate->hang = false;
  gate->release.set_value();
  // The job ends and clears the flag; the next opening succeeds.
  ASSERT_TRUE(eventually([&] {
    // The notification is repeated on each try because a retry that arrives before the old job has
    // cleared its flag is answered with the same reason, and that signal is then used up.
    demo->retry.notify();
    return availability("demo") == RepoAvailability::ready();
  }));
  // However many retries it took, the change back to ready is announced once.
  EXPECT_EQ(repos_changed_after(1), 1);
}

TEST_F(Supervisor, APollerThatAlwaysFailsIsRestartedWithGrowingDelays) {
  make_repo("demo");
  struct Seen {
    std::mutex mu;
    std::vector<std::uint32_t> attempts;
  };
  auto seen = std::make_shared<Seen>();
  auto runs = std::make_shared<std::atomic<int>>(0);
  seams_.poller = [runs](std::shared_ptr<state::AppState>,
                         std::shared_ptr<state::RepoState>) -> boost::asio::awaitable<void> {
    ++*runs;
    throw std::runtime_error("poller fault");
    // Never reached, but it makes this lambda a coroutine: the exception is then raised when the
    // body runs, as in a real poller, and not while it is being called.
    co_return;
  };
  // The production schedule, in milliseconds instead of seconds.
  seams_.restart_delay = [seen](std::uint32_t a) -> std::chrono::steady_clock::duration {
    // The supervisor adds attempts from a runtime thread while the test reads them, so both sides
    // take the mutex.
    std::lock_guard lock(seen->mu);
    seen->attempts.push_back(a);
    // The count of seconds is reused as milliseconds: attempt 1 waits 2 ms, attempt 2 waits 4 ms.
    // The seven delays before the eighth run add up to 2+4+8+16+32+60+60 = 182 ms.
    return std::chrono::milliseconds(restart_delay(a).count());
  };
  start();
  auto demo = start_watching(state_, row(1, "demo"));
  ASSERT_TRUE(eventually([&] { return *runs >= 8; })) << log_.text();
  {
    std::lock_guard lock(seen->mu);
    // A delay comes before each run except the first, so eight runs imply at least seven recorded
    // attempts. There may be more, as the poller goes on failing until the test ends.
    ASSERT_GE(seen->attempts.size(), 7u);
    for (std::size_t i = 0; i < seen->attempts.size(); ++i) {
      // Index 0 holds attempt 1. A repeated or skipped number would mean two restart loops side by
      // side or a counter that was reset.
      EXPECT_EQ(seen->attempts[i], i + 1) << "one restart at a time, attempt by attempt";
    }
  }
  // The recorded text is a general one that names the task; the exception's own message is not in
  // it.
  EXPECT_EQ(demo->last_error(), "the poller stopped unexpectedly and was restarted");
  EXPECT_TRUE(log_.has("ERROR background task panicked; restarting it slug=demo task=poller"))
      << log_.text();
  // The poller's failures leave the indexer alone: it is neither ended nor restarted with it.
  EXPECT_FALSE(log_.has("task=indexer"));
  EXPECT_EQ(availability("demo"), RepoAvailability::ready())
      << "a failing task is not a failing repository";
  EXPECT_EQ(repos_changed_after(1), 1);
}

// The failure is split in two: the published reason is general and points to the log, while the
// exception's text goes to last_error and the log line.
TEST_F(Supervisor, AnOpeningJobThatThrowsIsRecordedAndRetried) {
  make_repo("demo");
  auto fail = std::make_shared<std::atomic<bool>>(true);
  seams_.open_job = [fail](const auto& state, const auto& repo) -> std::optional<std::string> {
    if (*fail) throw std::runtime_error("disk on fire");
    return open_repo_job(state, repo);
  };
  start();
  auto demo = start_watching(state_, row(1, "demo"));
  ASSERT_TRUE(becomes(
      "demo", RepoAvailability::unavailable("opening the repository failed; see the server log")));
  EXPECT_EQ(demo->last_error(), "opening the repository failed: disk on fire");
  EXPECT_TRUE(log_.has("opening the repository failed slug=demo error=disk on fire"));
  EXPECT_EQ(repos_changed_after(1), 1);

  *fail = false;
  demo->retry.notify();
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  EXPECT_EQ(demo->last_error(), "opening the repository failed: disk on fire")
      << "nothing clears a recorded failure";
}

// The indexer is not replaced here, so the real body runs, finds indexing disabled and returns. A
// normal return counts as finished and is not followed by a restart.
TEST_F(Supervisor, WithIndexingOffTheIndexerEndsOnceAndThePollerRunsOn) {
  make_repo("demo");
  config_.index_enabled = false;
  start();
  start_watching(state_, row(1, "demo"));
  ASSERT_TRUE(eventually([&] {
    return log_.has("DEBUG background task finished slug=demo task=indexer");
  })) << log_.text();
  EXPECT_TRUE(log_.has("INFO indexing disabled slug=demo"));
  // Each run of the body would log this line again, so a count of one shows that it was not
  // restarted.
  EXPECT_EQ(log_.count("indexing disabled"), 1u);
  EXPECT_TRUE(eventually([&] { return poller_->running == 1; }));
  EXPECT_EQ(poller_->starts, 1);
  EXPECT_EQ(repo_of("demo")->last_error(), std::nullopt);
}

TEST_F(Supervisor, WithIndexingOnTheIndexerFillsTheIndexAndWaitsForMore) {
  make_repo("demo");
  start();
  auto demo = start_watching(state_, row(1, "demo"));
  ASSERT_TRUE(becomes("demo", RepoAvailability::ready()));
  // The generation goes from 0 to 1 with the first completed pass. Both values are awaited because
  // they are separate atomics and one may be seen before the other.
  ASSERT_TRUE(eventually([&] { return demo->generation.load() == 1 && demo->index_live.load(); }))
      << log_.text();
  {
    auto conn = store::index_conn(state_->index_db);
    EXPECT_EQ(conn->query_int64("SELECT files_indexed FROM repo_index_state WHERE repo_id = 1"),
              1);
  }
  // Without file events it polls: the kick and the pending changes' wake-up
  // are among its waits.
  auto& pending = *demo->pending;
  auto indexer_waits = [&] {
    // Both signals must have a waiter at the same moment: the indexer has then finished its pass
    // and is waiting on the two together.
    return pending.index_wake.waiting() == 1 && demo->index_kick->waiting() == 1;
  };
  ASSERT_TRUE(eventually(indexer_waits));
  // A finished and a failed task both log this text, so its absence rules out either end.
  EXPECT_FALSE(log_.has("task=indexer")) << "it runs on";
}

}  // namespace
}  // namespace qm::watch
