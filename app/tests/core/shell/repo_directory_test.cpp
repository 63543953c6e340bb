// The repository list for menus over a fake HTTP client on the virtual clock.
#include <gtest/gtest.h>

#include "core/shell/repo_directory.h"
#include "tests/core/support/supervisor_fakes.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using Repo = RepoDirectory::Repo;
using testing::ProbeCall;

// Carries more than a Repo holds: a "path" on the first entry only, and an unrelated top-level key
// "x". Both must be ignored and must not spoil the list.
const std::string kTwo =
    R"({"repos":[{"slug":"app","name":"App","path":"/c/app"},{"slug":"lib","name":"Lib"}],"x":1})";

// An empty `port` stands for a server that cannot be reached. The directory asks for it through
// the lambda, so a test can change it between refreshes. `directory` is declared last because it
// is built from the members above it.
struct DirectoryRig {
  std::shared_ptr<ManualExecutor> exec = ManualExecutor::create();
  std::shared_ptr<testing::FakeProber> prober = std::make_shared<testing::FakeProber>(exec);
  std::optional<std::int64_t> port = 8788;
  RepoDirectory directory{exec, prober, [this] { return port; }};

  // The answer is queued before refresh() so that the request finds it. The clock does not move
  // here, so this suits only answers that come without a delay.
  void fetch(testing::FakeAnswer answer) {
    prober->queued.push_back(std::move(answer));
    directory.refresh();
    exec->runReady();
  }
};

TEST(RepoDirectory, AFetchReplacesTheListAndKeepsTheServersOrder) {
  DirectoryRig rig;
  EXPECT_TRUE(rig.directory.repos().empty());
  rig.fetch(testing::reply(200, kTwo));
  EXPECT_EQ(rig.directory.repos(), (std::vector<Repo>{{"app", "App"}, {"lib", "Lib"}}));
  ASSERT_EQ(rig.prober->calls.size(), 1u);
  EXPECT_EQ(rig.prober->calls[0].target, "/api/repos");
  EXPECT_EQ(rig.prober->calls[0].port, 8788);
  EXPECT_EQ(rig.prober->calls[0].timeout, 5s);
  // A valid but empty list is an answer like any other and replaces the old one, unlike the
  // failures tested further down.
  rig.fetch(testing::reply(200, R"({"repos":[]})"));
  EXPECT_TRUE(rig.directory.repos().empty()) << "an empty list empties it";
}

TEST(RepoDirectory, OnlyOneFetchAtATimeAndNoneUnlessTheServerIsReachable) {
  DirectoryRig rig;
  // The delay of one second keeps the fetch outstanding, which leaves room to call refresh() again
  // in the meantime.
  rig.prober->answer = [](const ProbeCall&) {
    return testing::FakeAnswer{HttpOutcome::reply(200, kTwo), 1s};
  };
  rig.directory.refresh();
  // The second call comes before the executor has run and the third after the request has gone
  // out. Both must be dropped, so the busy state has to be set by refresh() itself and not by the
  // queued work.
  rig.directory.refresh();
  rig.exec->runReady();
  rig.directory.refresh();
  EXPECT_EQ(rig.prober->calls.size(), 1u) << "calls while a fetch is outstanding are dropped";
  rig.exec->advance(1s);
  EXPECT_FALSE(rig.directory.fetching());
  EXPECT_EQ(rig.directory.repos().size(), 2u);

  rig.port.reset();  // starting, conflict, failed or idle
  rig.directory.refresh();
  // Gives a fetch started by mistake the time to be counted.
  rig.exec->advance(2s);
  EXPECT_EQ(rig.prober->calls.size(), 1u);
  EXPECT_EQ(rig.directory.repos().size(), 2u) << "the last list stays";
}

TEST(RepoDirectory, RepliesThatDoNotCarryAWholeListLeaveItUnchanged) {
  struct Case {
    const char* name;
    testing::FakeAnswer answer;
    bool taken;
  };
  // The body decides, not the status: a 404 with a whole list is taken, while a 200 with one
  // incomplete entry is refused altogether. Key names are case-sensitive, so "Repos" does not
  // count.
  const Case cases[] = {
      {"500 with an error object", testing::reply(500, R"({"detail":"x","kind":"internal"})"),
       false},
      {"404 that carries a list", testing::reply(404, R"({"repos":[{"slug":"s","name":"n"}]})"),
       true},
      {"a null name", testing::reply(200, R"({"repos":[{"slug":"s","name":null}]})"), false},
      {"a missing slug", testing::reply(200, R"({"repos":[{"name":"n"}]})"), false},
      {"not JSON", testing::reply(200, "<html>"), false},
      {"no repos key", testing::reply(200, R"({"Repos":[]})"), false},
      {"refused", testing::refused(), false},
      {"not HTTP", testing::notHttp(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryRig rig;
    // Starts from two entries, while the list in the accepted case has one, so the size tells an
    // untouched list from a replaced one.
    rig.fetch(testing::reply(200, kTwo));
    rig.fetch(c.answer);
    EXPECT_FALSE(rig.directory.fetching());
    if (c.taken) {
      EXPECT_EQ(rig.directory.repos(), (std::vector<Repo>{{"s", "n"}}));
    } else {
      EXPECT_EQ(rig.directory.repos().size(), 2u);
    }
  }
}

TEST(RepoDirectory, AServerThatDoesNotAnswerInFiveSecondsFreesTheNextRefresh) {
  DirectoryRig rig;
  rig.prober->queued = {testing::silent()};
  rig.directory.refresh();
  // One nanosecond before the limit the fetch must still be pending, and the next advance crosses
  // it. This pins the timeout to exactly five seconds.
  rig.exec->advance(5s - 1ns);
  EXPECT_TRUE(rig.directory.fetching());
  rig.exec->advance(1ns);
  EXPECT_FALSE(rig.directory.fetching());
  rig.fetch(testing::reply(200, kTwo));
  // The second call shows that the timed-out fetch no longer blocks refresh().
  EXPECT_EQ(rig.prober->calls.size(), 2u);
  EXPECT_EQ(rig.directory.repos().size(), 2u);
}

TEST(RepoDirectory, FollowsTheSupervisorsPhaseAndPort) {
  testing::SupervisorRig rig;
  // Uses the real controller's port instead of a settable one, so phase and port come from the
  // supervisor itself.
  RepoDirectory directory(rig.exec, rig.prober, [&] { return rig.controller->reachablePort(); });
  directory.refresh();
  rig.run();
  EXPECT_TRUE(rig.prober->calls.empty()) << "idle";
  rig.settings->port.set(9100);
  rig.startRunning();
  // The supervisor probes through the same prober while it starts, so only the calls after this
  // point belong to the directory. The answer is queued after the start for the same reason: a
  // startup probe would use it up.
  const auto before = rig.prober->calls.size();
  rig.prober->queued = {testing::reply(200, kTwo)};
  directory.refresh();
  rig.run();
  ASSERT_EQ(rig.prober->calls.size(), before + 1);
  EXPECT_EQ(rig.prober->calls.back().port, 9100);
  EXPECT_EQ(directory.repos().size(), 2u);
}

}  // namespace
}  // namespace qm::desktop
