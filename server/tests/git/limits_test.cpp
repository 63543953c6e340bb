// The two git limiters, observed from outside: a fake git on PATH records when
// each run starts and ends, and the overlap of those intervals is counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "git/command.h"
#include "git/diff_run.h"
#include "git/limiter.h"
#include "support/child_gate.h"
#include "support/exec_fake_programs.h"
#include "support/git_fixture.h"
#include "support/wait.h"

namespace qm::git {
namespace {

using namespace std::chrono_literals;
using qm::testing::TempDir;
using testing::ScopedPath;
using testing::write_program;

struct Event {
  long long at;
  int delta;  // +1 start, -1 end
  std::string kind;
};

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake git gets the usual fixed arguments first; its last two are the
    // kind of work and how long to sleep, or "held" to run until the gate opens.
    write_program(bin.path(), "git",
                  "for a; do :; done; kind=$a\n"
                  "eval \"secs=\\${$(($# - 1))}\"\n"
                  "echo \"start $(date +%s%N) $kind\" >> " +
                      qm::testing::shell_quote(log.string()) +
                      "\n"
                      "if [ \"$secs\" = held ]; then " +
                      gate.wait_command() +
                      "; else sleep \"$secs\"; fi\n"
                      "echo \"end $(date +%s%N) $kind\" >> " +
                      qm::testing::shell_quote(log.string()) + "\n");
  }

  std::vector<Event> events() const {
    std::vector<Event> out;
    std::ifstream in(log);
    std::string what, kind;
    long long at = 0;
    while (in >> what >> at >> kind) out.push_back({at, what == "start" ? 1 : -1, kind});
    // Ends before starts at the same instant, so touching intervals do not overlap.
    std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) {
      return a.at != b.at ? a.at < b.at : a.delta < b.delta;
    });
    return out;
  }

  int peak(const std::string& kind) const {
    int now = 0, most = 0;
    for (const Event& e : events()) {
      if (e.kind != kind) continue;
      now += e.delta;
      most = std::max(most, now);
    }
    return most;
  }

  int ended(const std::string& kind) const {
    int n = 0;
    for (const Event& e : events()) n += (e.kind == kind && e.delta < 0);
    return n;
  }

  // Lets every held run go once the test has failed, so it ends instead of
  // waiting for git's time limit.
  void gate_if_failed() {
    if (HasFailure()) gate.open();
  }

  int started(const std::string& kind) const {
    int n = 0;
    for (const Event& e : events()) n += (e.kind == kind && e.delta > 0);
    return n;
  }

  // A run in `dir`, the repository its permit counts against.
  std::thread job(const std::string& kind, const std::string& secs, bool bulk,
                  const std::string& dir = "a") const {
    return std::thread([kind, secs, bulk, dir = repos / dir] {
      auto run = [&] { run_ok_in(dir, {secs, kind}); };
      if (bulk) {
        runtime::with_bulk_flag(run);
      } else {
        run();
      }
    });
  }

  TempDir bin;
  TempDir tmp;
  TempDir repos;
  std::filesystem::path log = tmp / "runs.log";
  ScopedPath path{bin.path()};
  qm::testing::ChildGate gate;
};

TEST_F(LimitsTest, OrdinaryRunsNeverExceedEightAndBulkRunsNeverExceedThree) {
  std::vector<std::thread> jobs;
  const std::string dirs[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 20; ++i) jobs.push_back(job("ordinary", "0.3", false, dirs[i % 4]));
  for (int i = 0; i < 9; ++i) jobs.push_back(job("bulk", "0.3", true, dirs[i % 4]));
  for (std::thread& t : jobs) t.join();
  EXPECT_EQ(started("ordinary"), 20);
  EXPECT_EQ(started("bulk"), 9);
  EXPECT_LE(peak("ordinary"), 8);
  EXPECT_LE(peak("bulk"), 3);
  EXPECT_GE(peak("ordinary") + peak("bulk"), 2) << "the runs never overlapped at all";
  EXPECT_EQ(GIT_LIMITER().available(), 8u);
  EXPECT_EQ(BULK_GIT_LIMITER().available(), 3u);
}

// Eight ordinary runs (four in each of two repositories) hold every ordinary
// permit until the gate opens, and four more wait for one; bulk runs come and
// go meanwhile.
TEST_F(LimitsTest, BulkWorkStartsWhileOrdinaryWorkIsSaturated) {
  std::vector<std::thread> ordinary;
  for (int i = 0; i < 12; ++i) ordinary.push_back(job("ordinary", "held", false, i % 2 ? "a" : "b"));
  EXPECT_TRUE(qm::testing::eventually([&] { return started("ordinary") == 8; }));
  EXPECT_EQ(GIT_LIMITER().available(), 0u);
  std::vector<std::thread> bulk;
  for (int i = 0; i < 2; ++i) bulk.push_back(job("bulk", "0", true, "c"));
  for (std::thread& t : bulk) t.join();
  EXPECT_EQ(started("bulk"), 2);
  EXPECT_EQ(started("ordinary"), 8) << "a ninth ordinary run started without a permit";
  gate.open();
  for (std::thread& t : ordinary) t.join();

  long long first_ordinary_end = -1;
  long long last_bulk_end = -1;
  for (const Event& e : events()) {
    if (e.kind == "ordinary" && e.delta < 0 && first_ordinary_end < 0) first_ordinary_end = e.at;
    if (e.kind == "bulk" && e.delta < 0) last_bulk_end = e.at;
  }
  EXPECT_LT(last_bulk_end, first_ordinary_end) << "bulk work waited for ordinary permits";
  EXPECT_EQ(started("ordinary"), 12);
  EXPECT_EQ(peak("ordinary"), 8);
}

// Runs that hang in one repository take half of each limiter's permits, rounded
// up, and no more: the rest wait while another repository's runs start and end.
TEST_F(LimitsTest, OneRepositoryHoldsAtMostHalfOfEachLimiter) {
  struct Case {
    const char* name;
    bool bulk;
    std::size_t permits;
    std::size_t share;
  };
  const Case cases[] = {{"ordinary", false, 8, 4}, {"bulk", true, 3, 2}};
  auto limiter_of = [](const Case& c) -> GitLimiter& {
    return c.bulk ? BULK_GIT_LIMITER() : GIT_LIMITER();
  };
  auto stuck = [](const Case& c) { return std::string(c.name) + "-stuck"; };
  auto other = [](const Case& c) { return std::string(c.name) + "-other"; };
  // Both limiters at once: the gate opens only once.
  std::vector<std::thread> runs;
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.permits; ++i) runs.push_back(job(stuck(c), "held", c.bulk, "a"));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitLimiter& limiter = limiter_of(c);
    EXPECT_TRUE(qm::testing::eventually([&] {
      return started(stuck(c)) == static_cast<int>(c.share) &&
             limiter.waiting() == c.permits - c.share;
    })) << started(stuck(c)) << " started, " << limiter.waiting() << " waiting";
    EXPECT_EQ(limiter.available(), c.permits - c.share);
    std::thread another = job(other(c), "0", c.bulk, "b");
    EXPECT_TRUE(qm::testing::eventually([&] { return ended(other(c)) == 1; }))
        << "another repository's run waited for the stuck one's permits";
    gate_if_failed();
    another.join();
    EXPECT_EQ(started(stuck(c)), static_cast<int>(c.share)) << "a waiter of the stuck one ran";
  }
  gate.open();
  for (std::thread& t : runs) t.join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(started(stuck(c)), static_cast<int>(c.permits));
    EXPECT_EQ(peak(stuck(c)), static_cast<int>(c.share));
    EXPECT_EQ(limiter_of(c).available(), c.permits);
  }
}

// The whole story with real git: a FIFO in place of one repository's
// .git/config makes every git run there wait for a writer, as a hung network
// file system would. With the eight ordinary permits' worth of runs stuck
// there, another repository's working diff still gets its permits and answers.
TEST(GitLimiterShare, AnotherRepositorysWorkingDiffAnswersWhileOneRepositoryIsStuck) {
  qm::testing::use_fixture_git_environment();
  TempDir dir;
  qm::testing::GitRepo stuck(dir / "stuck");
  stuck.write("s.txt", "s\n");
  stuck.commit_all("first");
  qm::testing::GitRepo other(dir / "other");
  other.write("a.txt", "before\n");
  other.commit_all("first");
  other.write("a.txt", "after\n");
  const std::filesystem::path fifo = stuck.path() / ".git" / "config";
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  GitLimiter& limiter = GIT_LIMITER();
  const RepoLocation stuck_at{stuck.path(), std::nullopt};
  std::vector<std::future<std::string>> stuck_runs;
  for (int i = 0; i < 8; ++i) {
    stuck_runs.push_back(std::async(std::launch::async, [&] {
      return run_stdout(stuck_at, {"rev-parse", "HEAD"});
    }));
  }
  // Every run holds a permit or waits for one.
  ASSERT_TRUE(qm::testing::eventually(
      [&] { return (8 - limiter.available()) + limiter.waiting() == 8; }));
  EXPECT_EQ(limiter.available(), 4u);
  EXPECT_EQ(limiter.waiting(), 4u);

  auto diff = std::async(std::launch::async, [&] {
    return run_diff(RepoLocation{other.path(), std::nullopt},
                    DiffLimits{400, 60000, 6000, std::chrono::seconds(60), 4194304});
  });
  const bool answered = diff.wait_for(qm::testing::kPatience) == std::future_status::ready;

  // Lets the stuck runs go: each opening of the FIFO for writing ends the
  // opens that wait on it, and closing it gives them an empty file.
  const bool freed = qm::testing::eventually([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return std::all_of(stuck_runs.begin(), stuck_runs.end(), [](const auto& run) {
      return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  });
  EXPECT_TRUE(freed);
  EXPECT_TRUE(answered) << "the other repository waited for the stuck one's permits";
  const diff::DiffSet set = diff.get();
  ASSERT_EQ(set.files.size(), 1u);
  EXPECT_EQ(set.files[0].path, "a.txt");
  EXPECT_EQ(limiter.available(), 8u);
}

TEST(GitLimiter, APermitCountsAgainstItsRepositoryUntilGivenBack) {
  GitLimiter limiter(4);
  ASSERT_EQ(limiter.share(), 2u);
  GitPermit a1 = limiter.acquire("a");
  GitPermit a2 = limiter.try_acquire("a");
  ASSERT_TRUE(a2.held());
  EXPECT_FALSE(limiter.try_acquire("a").held()) << "past the repository's share";
  // A waiter of a repository at its share leaves the free permits to others.
  std::thread a3([&] { GitPermit p = limiter.acquire("a"); });
  ASSERT_TRUE(qm::testing::eventually([&] { return limiter.waiting() == 1; }));
  GitPermit b1 = limiter.try_acquire("b");
  EXPECT_TRUE(b1.held());
  // Moving a permit keeps its repository: given back through the moved one,
  // it frees a's waiter.
  GitPermit moved = std::move(a1);
  EXPECT_EQ(limiter.available(), 1u);
  moved.release();
  a3.join();
  EXPECT_EQ(limiter.available(), 2u);
  // A waiter that could take a free permit is never passed over.
  GitPermit b2 = limiter.acquire("b");
  // The last permit goes to a before c asks: had c's thread taken it first,
  // this acquire would wait for a permit c gives back only at the end.
  GitPermit a4 = limiter.acquire("a");
  ASSERT_EQ(limiter.available(), 0u);
  std::promise<void> done;
  std::thread c1([&, finished = done.get_future()] {
    GitPermit p = limiter.acquire("c");
    finished.wait();
  });
  ASSERT_TRUE(qm::testing::eventually([&] { return limiter.waiting() == 1; }));
  a4.release();
  EXPECT_FALSE(limiter.try_acquire("d").held()) << "c's waiter was passed over";
  done.set_value();
  c1.join();
  EXPECT_EQ(limiter.available(), 1u);
}

TEST(GitLimiter, PermitsReturnWhenDroppedOrReleased) {
  GitLimiter limiter(2);
  {
    GitPermit a = acquire_git_permit(limiter, "a");
    GitPermit b = limiter.acquire("b");
    EXPECT_EQ(limiter.available(), 0u);
    release_git_permit(std::move(a));
    EXPECT_EQ(limiter.available(), 1u);
    GitPermit moved = std::move(b);
    EXPECT_FALSE(b.held());
    EXPECT_EQ(limiter.available(), 1u);
  }
  EXPECT_EQ(limiter.available(), 2u);
  // A waiter gets the permit that is given back.
  GitPermit held = limiter.acquire("a");
  GitPermit held2 = limiter.acquire("b");
  std::thread waiter([&] { GitPermit p = limiter.acquire("c"); });
  EXPECT_TRUE(qm::testing::eventually([&] { return limiter.waiting() == 1; }));
  held.release();
  waiter.join();
  EXPECT_EQ(limiter.available(), 1u);
}

TEST(GitLimiter, TryAcquireTakesOnlyAPermitNobodyWaitsFor) {
  GitLimiter limiter(2);
  GitPermit first = limiter.try_acquire("a");
  EXPECT_TRUE(first.held());
  GitPermit second = limiter.acquire("b");
  EXPECT_FALSE(limiter.try_acquire("c").held()) << "none is free";
  std::promise<void> done;
  std::thread waiter([&, finished = done.get_future()] {
    GitPermit p = limiter.acquire("c");
    finished.wait();
  });
  EXPECT_TRUE(qm::testing::eventually([&] { return limiter.waiting() == 1; }));
  // Given back while the waiter waits, or already taken by it: never this caller's.
  first.release();
  EXPECT_FALSE(limiter.try_acquire("d").held()) << "a waiter was passed over";
  done.set_value();
  waiter.join();
  EXPECT_TRUE(limiter.try_acquire("d").held());
  EXPECT_EQ(limiter.available(), 1u);
}

TEST(BulkFlag, WithBulkFlagSelectsTheBulkLimiterAndRestores) {
  EXPECT_EQ(&limiter_for_current_thread(), &GIT_LIMITER());
  runtime::with_bulk_flag([] {
    EXPECT_TRUE(runtime::bulk_flag());
    EXPECT_EQ(&limiter_for_current_thread(), &BULK_GIT_LIMITER());
  });
  EXPECT_FALSE(runtime::bulk_flag());
  EXPECT_EQ(GIT_LIMITER().available(), 8u);
  EXPECT_EQ(BULK_GIT_LIMITER().available(), 3u);
}

}  // namespace
}  // namespace qm::git
