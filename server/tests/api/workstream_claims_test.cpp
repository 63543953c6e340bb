// Claims over real HTTP on a real database file: the claim state table, agent
// ids, the next-ticket pick, agents racing for one ticket, and a holder that
// keeps its ticket by heartbeats against another agent's claims.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "base/timestamp.h"
#include "base/utf8.h"
#include "support/wait.h"
#include "workstreams/claims.h"

namespace qm::api {
namespace {

using nlohmann::json;
using testing::ApiServer;
using testing::kWorkstreamsChanged;
using Events = std::vector<std::string>;
namespace wstreams = qm::workstreams;

std::function<void(Config&)> ttl(std::int64_t ms) {
  return [ms](Config& c) { c.workstream_lock_ttl_ms = ms; };
}

class Claims : public ::testing::Test {
 protected:
  Claims() : board_({.configure = ttl(400)}) {}

  std::string create(const std::string& title = "t") {
    const auto r = board_.post("/api/workstreams/tickets", R"({"title":")" + title + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    board_.events();
    return json::parse(r.body)["ticket"]["id"];
  }
  testing::HttpReply act(const std::string& id, const std::string& what, const std::string& agent) {
    return board_.post("/api/workstreams/tickets/" + id + "/" + what,
                       json{{"agent_id", agent}}.dump());
  }
  // The claim columns and status, as "status|agent|acquired|expires".
  std::string row(const std::string& id) {
    return board_.sql(
        "SELECT status, lock_agent_id, lock_acquired_at, lock_expires_at, "
        "updated_at FROM workstream_ticket WHERE id = '" +
        id + "'");
  }
  // A live claim of `agent` (lasting), or an expired one, written into the row.
  void hold(const std::string& id, const std::string& agent, bool live) {
    board_.sql("UPDATE workstream_ticket SET status = 'in_progress', lock_agent_id = '" + agent +
               "', lock_acquired_at = '2026-01-01T00:00:00Z', lock_expires_at = '" +
               (live ? "9999-01-01T00:00:00Z" : "2026-01-01T00:00:00.4Z") + "' WHERE id = '" + id +
               "'");
  }

  ApiServer board_;
};

// Every row of the state table: a ticket in the state, a request, the reply
// and what the row holds afterwards.
TEST_F(Claims, EveryRowOfTheStateTable) {
  enum class State { free, live_a, expired_a };
  struct Case {
    State state;
    std::string request, agent;
    int status;
    std::string detail;  // the error text, when not 200
    std::string holder;  // "" = free afterwards
    std::string status_after;
  };
  const std::vector<Case> cases = {
      {State::free, "claim", "A", 200, "", "A", "in_progress"},
      {State::free, "heartbeat", "A", 409, "you do not hold this lock", "", "open"},
      {State::free, "release", "A", 200, "", "", "open"},
      {State::live_a, "claim", "A", 200, "", "A", "in_progress"},
      {State::live_a, "claim", "B", 409, "ticket is already claimed by another agent", "A",
       "in_progress"},
      {State::live_a, "heartbeat", "A", 200, "", "A", "in_progress"},
      {State::live_a, "heartbeat", "B", 409, "you do not hold this lock", "A", "in_progress"},
      {State::live_a, "release", "A", 200, "", "", "open"},
      {State::live_a, "release", "B", 200, "", "A", "in_progress"},
      {State::expired_a, "claim", "A", 200, "", "A", "in_progress"},
      {State::expired_a, "claim", "B", 200, "", "B", "in_progress"},
      {State::expired_a, "heartbeat", "A", 409, "you do not hold this lock", "A", "in_progress"},
      {State::expired_a, "heartbeat", "B", 409, "you do not hold this lock", "A", "in_progress"},
      {State::expired_a, "release", "A", 200, "", "", "open"},
      {State::expired_a, "release", "B", 200, "", "A", "in_progress"},
  };
  for (const auto& c : cases) {
    const std::string id = create();
    if (c.state != State::free) hold(id, "A", c.state == State::live_a);
    const std::string before = row(id);
    const auto r = act(id, c.request, c.agent);
    const std::string label =
        std::to_string(static_cast<int>(c.state)) + " " + c.request + " " + c.agent + "\n" + r.body;
    ASSERT_EQ(r.status, c.status) << label;
    const json t = json::parse(board_.get("/api/workstreams/tickets/" + id).body)["ticket"];
    EXPECT_EQ(t["status"], c.status_after) << label;
    EXPECT_EQ(c.holder.empty() ? json(nullptr) : t["lock"]["agent_id"],
              c.holder.empty() ? json(nullptr) : json(c.holder))
        << label;
    if (c.status != 200) {
      EXPECT_EQ(json::parse(r.body)["detail"], c.detail) << label;
      EXPECT_EQ(row(id), before) << label;  // a refusal writes nothing
      EXPECT_EQ(board_.events(), Events{}) << label;
    } else {
      // Release by another agent changes nothing yet still announces.
      EXPECT_EQ(board_.events(), Events{kWorkstreamsChanged}) << label;
      EXPECT_EQ(json::parse(r.body)["ticket"], t) << label;
    }
  }
}

TEST_F(Claims, ClaimsStartAfreshAndHeartbeatsMoveOnlyTheExpiry) {
  const std::string id = create();
  board_.sql("UPDATE workstream_ticket SET status = 'done' WHERE id = '" + id + "'");
  const json first = json::parse(act(id, "claim", " a1 ").body)["ticket"];
  EXPECT_EQ(first["status"], "in_progress");
  EXPECT_EQ(first["lock"]["agent_id"], "a1");  // trimmed
  EXPECT_EQ(first["updated_at"], first["lock"]["acquired_at"]);
  // Kept live however slowly this machine answers the next request.
  board_.sql("UPDATE workstream_ticket SET lock_expires_at = '9999-01-01T00:00:00Z'");

  const auto hb = act(id, "heartbeat", "a1");
  ASSERT_EQ(hb.status, 200) << hb.body;
  const json beat = json::parse(hb.body)["ticket"];
  EXPECT_EQ(beat["lock"]["acquired_at"], first["lock"]["acquired_at"]);
  EXPECT_EQ(beat["updated_at"], first["updated_at"]);
  EXPECT_EQ(beat["status"], "in_progress");
  EXPECT_NE(beat["lock"]["expires_at"], "9999-01-01T00:00:00Z");  // now + the lifetime
  EXPECT_GE(beat["lock"]["expires_at"].get<std::string>(),
            first["lock"]["expires_at"].get<std::string>());

  const json again = json::parse(act(id, "claim", "a1").body)["ticket"];
  EXPECT_GE(again["lock"]["acquired_at"].get<std::string>(),
            first["lock"]["acquired_at"].get<std::string>());

  // Another agent is refused while the claim lives and takes the ticket once
  // its lifetime has passed; the former holder's heartbeat is refused then.
  std::string taken_at;
  ASSERT_TRUE(testing::eventually([&] {
    const auto r = act(id, "claim", "a2");
    if (r.status == 200) taken_at = json::parse(r.body)["ticket"]["lock"]["acquired_at"];
    return r.status == 200;
  }));
  EXPECT_GE(taken_at, again["lock"]["expires_at"].get<std::string>());
  EXPECT_EQ(act(id, "heartbeat", "a1").status, 409);
  board_.events();
}

TEST_F(Claims, AgentIdsAreTrimmedAndRequired) {
  const std::string id = create();
  for (const std::string what : {"claim", "heartbeat", "release"}) {
    for (const std::string blank : {"", "  ", "\t\u00a0"}) {
      const auto r = act(id, what, blank);
      EXPECT_EQ(r.status, 400) << what;
      EXPECT_EQ(r.body, R"({"detail":"agent_id is required","kind":"bad_request"})");
    }
    EXPECT_EQ(board_.post("/api/workstreams/tickets/" + id + "/" + what, "{}").status, 422);
    EXPECT_EQ(
        board_.post("/api/workstreams/tickets/" + id + "/" + what, R"({"agent_id":1})").status,
        422);
    const auto missing = act("nope", what, "a1");
    EXPECT_EQ(missing.status, 404) << what;
    EXPECT_EQ(missing.body, R"({"detail":"ticket not found","kind":"not_found"})");
  }
  EXPECT_EQ(board_.events(), Events{});
  EXPECT_EQ(board_.get("/api/workstreams/next?claim=%20%20").status, 400);
  EXPECT_EQ(board_.get("/api/workstreams/next?claim=").status, 400);
  EXPECT_EQ(board_.get("/api/workstreams/next?claim=a&claim=b").status, 400);
  EXPECT_EQ(row(id).substr(0, 5), "open|");
}

// Two agent ids that differ only in bytes that are not UTF-8 must not become
// one agent: each is refused, and no ticket is claimed. A body of such bytes
// is refused too, and the refusal echoes them escaped, not raw.
TEST_F(Claims, AgentIdsThatAreNotUtf8AreRefusedNotMerged) {
  const std::string id = create();
  for (const std::string agent : {"%FF%FE", "%FE%FF", "a%C3"}) {
    const auto r = board_.get("/api/workstreams/next?claim=" + agent);
    EXPECT_EQ(r.status, 400) << agent;
    EXPECT_EQ(r.body,
              "Failed to deserialize query string: invalid value for field `claim`: not valid "
              "UTF-8")
        << agent;
  }
  const auto body =
      board_.post("/api/workstreams/tickets/" + id + "/claim", "{\"agent_id\":\"\xFF\xFE\"}");
  EXPECT_EQ(body.status, 400);
  EXPECT_EQ(body.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(base::is_valid_utf8(body.body)) << body.body;
  EXPECT_NE(body.body.find("\\xFF"), std::string::npos) << body.body;
  EXPECT_EQ(row(id).substr(0, 5), "open|");
  EXPECT_EQ(board_.events(), Events{});
}

TEST_F(Claims, NextOffersTheOldestOpenTicketAndClaimsOnlyWhenAsked) {
  EXPECT_EQ(board_.get("/api/workstreams/next").body, R"({"ticket":null})");
  EXPECT_EQ(board_.get("/api/workstreams/next?claim=a1").body, R"({"ticket":null})");
  const std::string oldest = create("oldest");
  const std::string newer = create("newer");
  // Dragged below the other on the board: the pick ignores position.
  board_.patch("/api/workstreams/tickets/" + oldest, R"({"position":100})");
  board_.events();

  const std::string before = row(oldest);
  const auto peek = board_.get("/api/workstreams/next");
  const json p = json::parse(peek.body);
  EXPECT_EQ(p["ticket"]["id"], oldest);
  EXPECT_EQ(p["claimed"], false);
  EXPECT_EQ(peek.body.substr(peek.body.size() - 17), R"(,"claimed":false})");
  EXPECT_EQ(row(oldest), before);
  EXPECT_EQ(board_.events(), Events{});

  const json take = json::parse(board_.get("/api/workstreams/next?claim=%20a1").body);
  EXPECT_EQ(take["ticket"]["id"], oldest);
  EXPECT_EQ(take["claimed"], true);
  EXPECT_EQ(take["ticket"]["lock"]["agent_id"], "a1");
  EXPECT_EQ(board_.events(), Events{kWorkstreamsChanged});
  EXPECT_EQ(json::parse(board_.get("/api/workstreams/next?claim=a2").body)["ticket"]["id"], newer);
  board_.events();
  EXPECT_EQ(board_.get("/api/workstreams/next?claim=a3").body, R"({"ticket":null})");
  EXPECT_EQ(board_.events(), Events{});
}

TEST(LockExpiry, AddsWithoutOverflowAndClampsToTheWrittenYears) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                 std::chrono::milliseconds(250);
  struct Case {
    std::int64_t ttl;
    std::string expires;
  };
  const Case cases[] = {
      {400, "2023-11-14T22:13:20.65Z"},
      {750, "2023-11-14T22:13:21Z"},
      {0, "2023-11-14T22:13:20.25Z"},
      {-251, "2023-11-14T22:13:19.999Z"},
      {std::numeric_limits<std::int64_t>::max(), "9999-12-31T23:59:59.999999999Z"},
      {std::numeric_limits<std::int64_t>::min(), "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const wstreams::LockTimes times = wstreams::lock_expiry_at(t, c.ttl);
    EXPECT_EQ(times.now, "2023-11-14T22:13:20.25Z");
    EXPECT_EQ(times.expires, c.expires) << c.ttl;
  }
}

// While another request's claim of a free ticket is under way (picked and
// announced, not yet written), next with a claim passes that ticket over: it
// takes another free one, and with none left answers as after a lost race,
// without a write of its own. Once the other claim is done the ticket is
// offered again.
TEST_F(Claims, ATicketAnotherClaimIsTakingIsPassedOverWithoutAWrite) {
  const std::string first = create("first");
  const std::string second = create("second");
  auto conn = board_.state()->db.conn();
  sqlite::GroupCommit& group = sqlite::GroupCommit::for_database(*conn);
  std::optional<wstreams::PickedTicket> under_way = wstreams::pick_ticket_to_claim(*conn);
  ASSERT_TRUE(under_way);
  EXPECT_EQ(under_way->id, first);

  const json got = json::parse(board_.get("/api/workstreams/next?claim=b").body);
  EXPECT_EQ(got["ticket"]["id"], second);
  EXPECT_EQ(got["claimed"], true);
  board_.events();

  const std::uint64_t writes = group.counts().writes;
  EXPECT_EQ(board_.get("/api/workstreams/next?claim=c").body, R"({"ticket":null})");
  EXPECT_EQ(group.counts().writes, writes) << "the losing claim went to the write lock";
  EXPECT_EQ(board_.events(), Events{});
  EXPECT_EQ(row(first).substr(0, 5), "open|");

  under_way.reset();
  const json later = json::parse(board_.get("/api/workstreams/next?claim=c").body);
  EXPECT_EQ(later["ticket"]["id"], first);
  EXPECT_EQ(later["ticket"]["lock"]["agent_id"], "c");
}

// 32 agents ask for the one open ticket at once, 100 times: exactly one gets
// it each time, and the claim names that one.
TEST(ClaimRace, ExactlyOneAgentClaimsEachRound) {
  ApiServer board({.configure = ttl(900000)});
  const auto created = board.post("/api/workstreams/tickets", R"({"title":"contested"})");
  const std::string id = json::parse(created.body)["ticket"]["id"];
  constexpr int kAgents = 32;
  constexpr int kRounds = 100;
  std::barrier start(kAgents + 1);
  std::barrier done(kAgents + 1);
  std::vector<std::string> replies(kAgents);
  std::vector<int> statuses(kAgents);
  std::atomic<bool> stop{false};
  std::vector<std::thread> agents;
  for (std::size_t a = 0; a < kAgents; ++a) {
    agents.emplace_back([&, a] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        const auto r = board.get("/api/workstreams/next?claim=agent-" + std::to_string(a));
        statuses[a] = r.status;
        replies[a] = r.body;
        done.arrive_and_wait();
      }
    });
  }
  int busy = 0;
  for (int round = 0; round < kRounds; ++round) {
    start.arrive_and_wait();
    done.arrive_and_wait();
    std::vector<std::size_t> winners;
    for (std::size_t a = 0; a < kAgents; ++a) {
      if (statuses[a] == 503) {
        ++busy;
        continue;
      }
      ASSERT_EQ(statuses[a], 200) << replies[a];
      const json r = json::parse(replies[a]);
      if (r["ticket"].is_null()) {
        EXPECT_EQ(replies[a], R"({"ticket":null})");
      } else {
        EXPECT_EQ(r["claimed"], true) << replies[a];
        winners.push_back(a);
      }
    }
    ASSERT_EQ(winners.size(), 1u) << "round " << round;
    const json t = json::parse(board.get("/api/workstreams/tickets/" + id).body)["ticket"];
    EXPECT_EQ(t["lock"]["agent_id"], "agent-" + std::to_string(winners[0]));
    ASSERT_EQ(
        board.post("/api/workstreams/tickets/" + id + "/status", R"({"status":"open"})").status,
        200);
  }
  stop = true;
  start.arrive_and_wait();
  for (auto& t : agents) t.join();
  RecordProperty("busy_replies", busy);
}

// As many agents as open tickets ask at once: a ticket another agent has
// picked is passed over, so every agent claims one, each a different one.
TEST(ClaimRace, AgentsAskingTogetherEachClaimADifferentTicket) {
  ApiServer board({.configure = ttl(900000)});
  constexpr int kAgents = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kAgents; ++i) {
    const auto created = board.post("/api/workstreams/tickets", R"({"title":"work"})");
    ids.push_back(json::parse(created.body)["ticket"]["id"]);
  }
  for (int round = 0; round < 20; ++round) {
    std::barrier start(kAgents);
    std::vector<std::string> replies(kAgents);
    std::vector<std::thread> agents;
    for (std::size_t a = 0; a < kAgents; ++a) {
      agents.emplace_back([&, a] {
        start.arrive_and_wait();
        replies[a] = board.get("/api/workstreams/next?claim=agent-" + std::to_string(a)).body;
      });
    }
    for (auto& t : agents) t.join();
    std::set<std::string> claimed;
    for (std::size_t a = 0; a < kAgents; ++a) {
      const json r = json::parse(replies[a]);
      ASSERT_FALSE(r["ticket"].is_null()) << "round " << round << " agent " << a;
      EXPECT_EQ(r["claimed"], true);
      EXPECT_EQ(r["ticket"]["lock"]["agent_id"], "agent-" + std::to_string(a));
      claimed.insert(r["ticket"]["id"].get<std::string>());
    }
    ASSERT_EQ(claimed.size(), static_cast<std::size_t>(kAgents)) << "round " << round;
    for (const auto& id : ids) {
      ASSERT_EQ(
          board.post("/api/workstreams/tickets/" + id + "/status", R"({"status":"open"})").status,
          200);
    }
  }
}

// A holder heartbeating between another agent's claims keeps its ticket
// through 5 s of them; once it stops, the other agent gets the ticket, never before
// the holder's last expiry, and the holder's next heartbeat is refused.
//
// The server's clock decides, so the test judges by the server's times: the
// other agent may win early only when a heartbeat of the holder was itself sent
// after the claim had lapsed (a client stalled past its lifetime by a loaded
// machine), and never while a claim it renewed was still live.
TEST(ClaimRace, HeartbeatsKeepATicketAgainstAnotherAgent) {
  ApiServer board({.configure = ttl(500)});
  const auto created = board.post("/api/workstreams/tickets", R"({"title":"kept"})");
  const std::string id = json::parse(created.body)["ticket"]["id"];
  const std::string base = "/api/workstreams/tickets/" + id;
  const auto first = board.post(base + "/claim", R"({"agent_id":"holder"})");
  ASSERT_EQ(first.status, 200);

  // The two agents take turns: each heartbeat is followed by one claim of the
  // other agent, and each claim by the next heartbeat.
  std::atomic<bool> holding{true};
  std::mutex mu;
  std::condition_variable turn;
  int beats = 0;                          // heartbeats sent, under mu
  int attempts = 0;                       // the other's claims sent, under mu
  std::vector<std::string> other_won_at;  // acquired_at of the other's claims
  int other_refused = 0;
  std::thread other([&] {
    int seen = 0;
    while (holding) {
      const auto r = board.post(base + "/claim", R"({"agent_id":"other"})");
      std::unique_lock lock(mu);
      if (r.status == 200) {
        other_won_at.push_back(json::parse(r.body)["ticket"]["lock"]["acquired_at"]);
      } else {
        EXPECT_EQ(r.status, 409) << r.body;
        ++other_refused;
      }
      ++attempts;
      turn.notify_all();
      turn.wait_for(lock, testing::kPatience, [&] { return beats > seen || !holding; });
      seen = beats;
    }
  });
  const auto stop_other = [&] {
    {
      std::lock_guard lock(mu);
      holding = false;
    }
    turn.notify_all();
    if (other.joinable()) other.join();
  };
  // Whatever ends the test, the other agent stops first.
  struct Stop {
    const std::function<void()> stop;
    ~Stop() { stop(); }
  } stop{stop_other};

  std::string last_expiry = json::parse(first.body)["ticket"]["lock"]["expires_at"];
  bool stalled = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    const auto r = board.post(base + "/heartbeat", R"({"agent_id":"holder"})");
    // The server read the heartbeat at some moment before its answer came back.
    const std::string answered_by = base::now_rfc3339();
    if (r.status == 409) {
      // Only a heartbeat the server read after its claim lapsed may be refused:
      // one that was refused and answered before the lapse lost a live claim.
      EXPECT_GE(answered_by, last_expiry) << "a live claim lost its ticket";
      stalled = true;
      break;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    last_expiry = json::parse(r.body)["ticket"]["lock"]["expires_at"];
    std::unique_lock lock(mu);
    const int answered = attempts + 1;
    ++beats;
    turn.notify_all();
    turn.wait_for(lock, testing::kPatience, [&] { return attempts >= answered; });
  }
  stop_other();
  {
    std::lock_guard lock(mu);
    for (const auto& won : other_won_at) EXPECT_GE(won, last_expiry);
    // A slow turn may let the claim lapse just before the deadline, with no
    // heartbeat left to be refused: the other's win is then the stall.
    if (!other_won_at.empty()) stalled = true;
    if (!stalled) {
      EXPECT_TRUE(other_won_at.empty());
      EXPECT_GT(other_refused, 0);
    }
  }
  if (stalled) return;

  std::string acquired;
  ASSERT_TRUE(testing::eventually([&] {
    const auto r = board.post(base + "/claim", R"({"agent_id":"other"})");
    if (r.status != 200) return false;
    acquired = json::parse(r.body)["ticket"]["lock"]["acquired_at"];
    return true;
  }));
  EXPECT_GE(acquired, last_expiry);  // never before the holder's claim lapsed
  const auto late = board.post(base + "/heartbeat", R"({"agent_id":"holder"})");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(json::parse(late.body)["detail"], "you do not hold this lock");
}

}  // namespace
}  // namespace qm::api
