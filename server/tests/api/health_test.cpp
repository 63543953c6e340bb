/*
 * Runs the health handler in-process against a test server fixture and checks the JSON it returns,
 * along with the readiness probe and the functions that choose the "degraded" reasons. A request
 * goes through health_reply, which runs the handler to its end and parses the body, while each
 * test first sets up the condition to be reported: repository states, held connections, a running
 * child or a damaged index. The counters for blocking work, probes and running commands are read
 * without going through a fixture. Tests therefore compare probe counts with values taken
 * beforehand, and wait for blocking work to drain before they finish or ask again.
 */
#include "api/health.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "api/api_server.h"
#include "api/blocking.h"
#include "os/child_run.h"
#include "os/running_commands.h"
#include "repos/paths.h"
#include "sqlite/sqlite_error.h"
#include "store/index_db.h"
#include "store/index_reads.h"
#include "support/child_gate.h"
#include "support/wait.h"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
using state::RepoAvailability;

// Relies on ordered_json, which keeps the keys as they stood in the reply. Plain nlohmann::json
// would sort them, and a comparison could then say nothing about their order.
std::vector<std::string> keys_in_order(const nlohmann::ordered_json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// The status and content type are checked with EXPECT, so a failure there still lets the body be
// parsed and returned. A body that is not JSON throws out of parse and fails the calling test.
nlohmann::ordered_json health_reply(testing::ApiServer& f) {
  http::HttpResponse res = f.run(health(f.state()));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
  return nlohmann::ordered_json::parse(res.body());
}

TEST(Health, AHealthyServerWithoutRepositories) {
  testing::ApiServer f;
  auto body = health_reply(f);
  EXPECT_EQ(keys_in_order(body),
            (std::vector<std::string>{"blocking_inflight", "code_root", "degraded", "ok",
                                      "oldest_command_secs", "pid", "ready", "repo_states", "repos",
                                      "repos_unavailable", "runtime", "schema", "started_at",
                                      "version"}));
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["ready"], true);
  EXPECT_EQ(body["degraded"], nlohmann::ordered_json::array());
  EXPECT_EQ(body["schema"], 16);
  EXPECT_EQ(body["runtime"], "native");
  EXPECT_EQ(body["version"], "2.0.0");
  EXPECT_EQ(body["pid"], static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(body["started_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(body["code_root"], repos::display_code_root(*f.state()->config));
  EXPECT_EQ(body["repo_states"], nlohmann::ordered_json::array());
  EXPECT_EQ(body["repos"], 0);
  EXPECT_EQ(body["repos_unavailable"], 0);
  EXPECT_EQ(body["oldest_command_secs"], 0);
  EXPECT_EQ(body["blocking_inflight"], 0);
}

TEST(Health, RepositoryStatesAreSortedBySlugWithTheirReasonsAndFailures) {
  testing::ApiServer f;
  // The slugs are added as b, a, c, so an answer in the order a, b, c can't be plain insertion
  // order.
  f.add_repo("b")->publish_status(RepoAvailability::ready());
  auto a = f.add_repo("a");
  a->publish_status(RepoAvailability::unavailable("checkout is gone"));
  a->set_last_error("poller failed: boom");
  f.add_repo("c");  // still starting
  auto body = health_reply(f);
  const auto& states = body["repo_states"];
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(keys_in_order(states[0]),
            (std::vector<std::string>{"last_error", "reason", "slug", "state"}));
  EXPECT_EQ(states[0]["slug"], "a");
  EXPECT_EQ(states[0]["state"], "unavailable");
  EXPECT_EQ(states[0]["reason"], "checkout is gone");
  EXPECT_EQ(states[0]["last_error"], "poller failed: boom");
  // Comparing the dumped text also proves that "reason" and "last_error" are left out when there
  // is nothing to say, rather than written as null.
  EXPECT_EQ(states[1].dump(), R"({"slug":"b","state":"ready"})");
  EXPECT_EQ(states[2].dump(), R"({"slug":"c","state":"starting"})");
  EXPECT_EQ(body["repos"], 3);
  // Only "a" counts here: a repository that is still starting is not unavailable.
  EXPECT_EQ(body["repos_unavailable"], 1);
}

TEST(Health, AContainerServerSaysSo) {
  testing::ApiServer f({.native = false});
  EXPECT_EQ(health_reply(f)["runtime"], "container");
}

// Every pooled connection held elsewhere: the probe cannot get one, and the
// reply still comes, promptly, saying the server is not ready.
TEST(Health, ADatabaseThatDoesNotAnswerMakesTheServerNotReadyButTheReplyStillComes) {
  testing::ApiServer f;
  std::vector<sqlite::PooledConnection> held;
  // The count has to match the size of the pool. With one connection left over, the probe would
  // succeed and the server would report itself ready.
  for (int i = 0; i < 8; ++i) held.push_back(f.state()->db.conn());
  const auto started = std::chrono::steady_clock::now();
  auto body = health_reply(f);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound sits a little under the 1.5 s probe limit to allow for timer rounding. The
  // upper bound leaves room for a slow machine but stays well below the pool's 30 s.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 15s) << "the reply waited for the pool's own 30 s limit";
  EXPECT_EQ(body["ready"], false);
  EXPECT_EQ(body["degraded"],
            nlohmann::ordered_json::array({"not answering requests within 1.5s"}));
  EXPECT_GE(body["blocking_inflight"].get<std::uint64_t>(), 1u) << "the probe still waits";
  // The timed-out probe is still queued for a connection. Releasing them lets it finish, and
  // waiting for the count to reach zero keeps it from overlapping the next request.
  held.clear();
  EXPECT_TRUE(testing::eventually([] { return BLOCKING_INFLIGHT.load() == 0; }));
  EXPECT_EQ(health_reply(f)["ready"], true);
}

// Health requests come in bursts; each probe is a hand-over to the blocking
// pool and back. Requests that come while one runs share it, and a success
// answers for the requests that follow it closely.
TEST(Health, ProbesAreSharedByRequestsThatComeTogether) {
  testing::ApiServer f;
  const auto db = f.state()->db;
  const auto reuse_all = std::chrono::hours(1);
  // A reuse window of zero makes this call run a real probe, and its success is what the next call
  // may reuse.
  EXPECT_TRUE(f.run(probe_ready(db, kProbeLimit, std::chrono::milliseconds(0))));

  // Every pooled connection held: a new probe could not answer.
  std::vector<sqlite::PooledConnection> held;
  for (int i = 0; i < 8; ++i) held.push_back(f.state()->db.conn());
  const auto before = probe_counts();
  // With the pool exhausted, true can only come from the remembered success. The unchanged
  // "started" count confirms that no probe was launched.
  EXPECT_TRUE(f.run(probe_ready(db, kProbeLimit, reuse_all))) << "a recent success was not taken";
  EXPECT_EQ(probe_counts().started, before.started);

  // Ten requests while one probe waits for a connection: one probe for all.
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 10; ++i) {
    // The zero window rules out the remembered success and the one-hour limit rules out a timeout,
    // so these calls stay pending until the connections are released.
    waiting.push_back(f.start(probe_ready(db, std::chrono::hours(1), std::chrono::hours(0))));
  }
  // Eleven is the reused call above plus these ten. Releasing the connections before all ten have
  // joined could let the probe finish early, and a late caller would start a second one.
  ASSERT_TRUE(testing::eventually([&] { return probe_counts().calls == before.calls + 11; }));
  held.clear();
  for (auto& w : waiting) EXPECT_TRUE(w.get());
  EXPECT_EQ(probe_counts().started, before.started + 1);
  EXPECT_TRUE(testing::eventually([] { return BLOCKING_INFLIGHT.load() == 0; }));
}

TEST(Health, ReportsRealRunningJobsAndChildren) {
  testing::ApiServer f;
  testing::ChildGate gate;
  // The gate is captured by reference, so it has to outlive the job; running.get() below waits for
  // the job to end.
  auto job = [&gate] {
    os::Command child;
    child.program = "/bin/sh";
    child.args = {"-c", gate.wait_command()};
    os::run_process(child, 120, true);
  };
  auto running = f.start(run_blocking(std::move(job)));
  // Asked for once the child has been running for a whole second.
  ASSERT_TRUE(testing::eventually([] {
    const auto listed = os::running_commands();
    return !listed.empty() && std::chrono::steady_clock::now() - listed.front().started >= 1s;
  }));
  auto body = health_reply(f);
  EXPECT_GE(body["blocking_inflight"].get<std::uint64_t>(), 1u);
  EXPECT_GE(body["oldest_command_secs"].get<std::uint64_t>(), 1u);
  // Opening the gate lets the shell exit, and get() returns once the job is over, so both figures
  // must be back at zero in the next reply.
  gate.open();
  running.get();
  body = health_reply(f);
  EXPECT_EQ(body["blocking_inflight"], 0);
  EXPECT_EQ(body["oldest_command_secs"], 0);
}

// Damage met in the index database is listed from the moment it is handed to
// the rebuild until the fresh file is in place; here a reader holding a
// connection of the old file keeps the rebuild waiting.
TEST(Health, ADamagedIndexIsListedUntilItsRebuildIsDone) {
  testing::ApiServer f;
  const store::IndexDb& index = f.state()->index_db;
  // Held in an optional so that the connection can be given back in the middle of the test, while
  // the rebuild is waiting for it.
  std::optional<sqlite::PooledConnection> reader(store::index_conn(index));
  // The rebuild blocks until the reader is gone, so it needs its own thread. The file itself is
  // intact: the corruption error is made by hand.
  auto rebuild = std::async(std::launch::async, [&] {
    store::rebuild_corrupt_index_db(
        index, sqlite::SqliteError(SQLITE_CORRUPT, "database disk image is malformed"));
  });
  // Without this wait, health could be asked before the other thread has marked the index as
  // damaged.
  ASSERT_TRUE(testing::eventually([&] { return store::index_damaged(index); }));
  EXPECT_EQ(health_reply(f)["degraded"],
            nlohmann::ordered_json::array({"the code index is damaged and is being rebuilt"}));
  reader.reset();
  rebuild.get();
  EXPECT_EQ(index.rebuilds().value(), 1u);
  EXPECT_EQ(health_reply(f)["degraded"], nlohmann::ordered_json::array());
}

TEST(Health, TheOldestCommandDecidesTheLongCommandReason) {
  // One fixed "now" serves both the start times and the calculation, so the ages are exact and the
  // 150 s boundary can be tested without sleeping.
  const auto now = std::chrono::steady_clock::now();
  using os::RunningCommand;
  struct Case {
    const char* what;
    std::vector<RunningCommand> commands;
    std::optional<std::chrono::milliseconds> age;
    std::vector<std::string> reasons;
  };
  // The limit is strict and the text drops fractions: 150.5 s gives a reason that reads "150s",
  // while exactly 150 s gives none. A start 5 s in the future yields an age of 0, not a negative
  // one.
  const Case cases[] = {
      {"nothing running", {}, std::nullopt, {}},
      {"150.5 s",
       {{0, now - 150500ms}, {1, now - 2s}},
       150500ms,
       {"a git command has been running for 150s"}},
      {"exactly 150 s is not older", {{3, now - 150s}}, 150000ms, {}},
      {"151 s, listed second",
       {{4, now - 1s}, {5, now - 151s}},
       151000ms,
       {"a git command has been running for 151s"}},
      {"started after now counts as 0", {{6, now + 5s}}, 0ms, {}},
  };
  for (const auto& c : cases) {
    auto age = oldest_command_age(c.commands, now);
    // Has to be an ASSERT, because the comparison below dereferences c.age whenever the computed
    // age is present.
    ASSERT_EQ(age.has_value(), c.age.has_value()) << c.what;
    if (age) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*age), *c.age) << c.what;
    }
    EXPECT_EQ(degraded_reasons(true, age), c.reasons) << c.what;
  }
  EXPECT_EQ(degraded_reasons(false, 200s),
            (std::vector<std::string>{"not answering requests within 1.5s",
                                      "a git command has been running for 200s"}));
}

}  // namespace
}  // namespace qm::api
