// The two git limiters, observed from outside: a fake git on PATH records when
// each run starts and ends, and the overlap of those intervals is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "git/command.h"
#include "git/limiter.h"
#include "support/child_gate.h"
#include "support/exec_fake_programs.h"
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

  int started(const std::string& kind) const {
    int n = 0;
    for (const Event& e : events()) n += (e.kind == kind && e.delta > 0);
    return n;
  }

  static std::thread job(const std::string& kind, const std::string& secs, bool bulk) {
    return std::thread([kind, secs, bulk] {
      auto run = [&] { run_ok_in("/tmp", {secs, kind}); };
      if (bulk) {
        runtime::with_bulk_flag(run);
      } else {
        run();
      }
    });
  }

  TempDir bin;
  TempDir tmp;
  std::filesystem::path log = tmp / "runs.log";
  ScopedPath path{bin.path()};
  qm::testing::ChildGate gate;
};

TEST_F(LimitsTest, OrdinaryRunsNeverExceedEightAndBulkRunsNeverExceedThree) {
  std::vector<std::thread> jobs;
  for (int i = 0; i < 20; ++i) jobs.push_back(job("ordinary", "0.3", false));
  for (int i = 0; i < 9; ++i) jobs.push_back(job("bulk", "0.3", true));
  for (std::thread& t : jobs) t.join();
  EXPECT_EQ(started("ordinary"), 20);
  EXPECT_EQ(started("bulk"), 9);
  EXPECT_LE(peak("ordinary"), 8);
  EXPECT_LE(peak("bulk"), 3);
  EXPECT_GE(peak("ordinary") + peak("bulk"), 2) << "the runs never overlapped at all";
  EXPECT_EQ(GIT_LIMITER().available(), 8u);
  EXPECT_EQ(BULK_GIT_LIMITER().available(), 3u);
}

// Eight ordinary runs hold every ordinary permit until the gate opens, and
// four more wait for one; bulk runs come and go meanwhile.
TEST_F(LimitsTest, BulkWorkStartsWhileOrdinaryWorkIsSaturated) {
  std::vector<std::thread> ordinary;
  for (int i = 0; i < 12; ++i) ordinary.push_back(job("ordinary", "held", false));
  EXPECT_TRUE(qm::testing::eventually([&] { return started("ordinary") == 8; }));
  EXPECT_EQ(GIT_LIMITER().available(), 0u);
  std::vector<std::thread> bulk;
  for (int i = 0; i < 2; ++i) bulk.push_back(job("bulk", "0", true));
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

TEST(GitLimiter, PermitsReturnWhenDroppedOrReleased) {
  GitLimiter limiter(2);
  {
    GitPermit a = acquire_git_permit(limiter);
    GitPermit b = limiter.acquire();
    EXPECT_EQ(limiter.available(), 0u);
    release_git_permit(std::move(a));
    EXPECT_EQ(limiter.available(), 1u);
    GitPermit moved = std::move(b);
    EXPECT_FALSE(b.held());
    EXPECT_EQ(limiter.available(), 1u);
  }
  EXPECT_EQ(limiter.available(), 2u);
  // A waiter gets the permit that is given back.
  GitPermit held = limiter.acquire();
  GitPermit held2 = limiter.acquire();
  std::thread waiter([&] { GitPermit p = limiter.acquire(); });
  EXPECT_TRUE(qm::testing::eventually([&] { return limiter.waiting() == 1; }));
  held.release();
  waiter.join();
  EXPECT_EQ(limiter.available(), 1u);
}

TEST(GitLimiter, TryAcquireTakesOnlyAPermitNobodyWaitsFor) {
  GitLimiter limiter(2);
  GitPermit first = limiter.try_acquire();
  EXPECT_TRUE(first.held());
  GitPermit second = limiter.acquire();
  EXPECT_FALSE(limiter.try_acquire().held()) << "none is free";
  std::promise<void> done;
  std::thread waiter([&, finished = done.get_future()] {
    GitPermit p = limiter.acquire();
    finished.wait();
  });
  EXPECT_TRUE(qm::testing::eventually([&] { return limiter.waiting() == 1; }));
  // Given back while the waiter waits, or already taken by it: never this caller's.
  first.release();
  EXPECT_FALSE(limiter.try_acquire().held()) << "a waiter was passed over";
  done.set_value();
  waiter.join();
  EXPECT_TRUE(limiter.try_acquire().held());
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
