// Claims acknowledged by a real server survive its kill -9: agents claim
// tickets on keep-alive connections, concurrently so that their claims share
// commits, the server is killed while they still send, and a new server on
// the same folder shows every claim it answered with 200 held by its agent.
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "main/server_home.h"

namespace qm::server_testing {
namespace {

using nlohmann::json;

std::string request(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ClaimDurability, EveryAcknowledgedClaimSurvivesAKill) {
  ServerHome home;
  constexpr int kAgents = 8;
  constexpr int kTicketsEach = 40;
  std::vector<std::vector<std::string>> tickets(kAgents);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> acknowledged;  // ticket, agent
  {
    Server server(home.env(), home.dir / "first.log");
    ASSERT_TRUE(testing::eventually([&] { return server.port() != 0; })) << server.log();
    {
      testing::HttpConnection admin(server.port(), testing::kFixtureLimits);
      for (std::size_t a = 0; a < kAgents; ++a) {
        for (int t = 0; t < kTicketsEach; ++t) {
          admin.send(request("POST", "/api/workstreams/tickets", R"({"title":"work"})"));
          const testing::HttpReply reply = admin.read_reply();
          ASSERT_EQ(reply.status, 200) << reply.body;
          tickets[a].push_back(json::parse(reply.body)["ticket"]["id"]);
        }
      }
    }

    std::atomic<int> answered{0};
    std::vector<std::thread> agents;
    for (std::size_t a = 0; a < kAgents; ++a) {
      agents.emplace_back([&, a] {
        const std::string agent = "agent-" + std::to_string(a);
        try {
          testing::HttpConnection conn(server.port(), testing::kFixtureLimits);
          for (const std::string& id : tickets[a]) {
            conn.send(request("POST", "/api/workstreams/tickets/" + id + "/claim",
                              R"({"agent_id":")" + agent + "\"}"));
            if (conn.read_reply().status != 200) break;
            {
              std::lock_guard lock(mu);
              acknowledged.emplace_back(id, agent);
            }
            ++answered;
          }
        } catch (const std::exception&) {
          // The server is gone: what it acknowledged so far is what counts.
        }
      });
    }
    // Killed in the middle of the claims, with more on their way.
    ASSERT_TRUE(testing::eventually([&] { return answered.load() >= kAgents * kTicketsEach / 3; }));
    ::kill(-server.pid(), SIGKILL);
    for (auto& t : agents) t.join();
    EXPECT_EQ(server.wait_exit(), 128 + SIGKILL);
  }
  ASSERT_FALSE(acknowledged.empty());

  Server again(home.env(), home.dir / "second.log");
  ASSERT_TRUE(testing::eventually([&] { return again.port() != 0; })) << again.log();
  std::set<std::string> checked;
  for (const auto& [id, agent] : acknowledged) {
    const testing::HttpReply reply = get(again.port(), "/api/workstreams/tickets/" + id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json ticket = json::parse(reply.body)["ticket"];
    EXPECT_EQ(ticket["status"], "in_progress") << id;
    EXPECT_EQ(ticket["lock"]["agent_id"], agent) << id;
    checked.insert(id);
  }
  EXPECT_EQ(checked.size(), acknowledged.size());
}

}  // namespace
}  // namespace qm::server_testing
