// Agents taking work off the board: 32 agents, each on its own thread and
// keep-alive connection, drain boards of 1, 10 and 1,000 open tickets through
// GET /api/workstreams/next?claim=agent-N against the real server (a child
// process on 127.0.0.1). A round is timed from the agents' start to the reply
// of its last claim; between rounds the tickets are set open again. Reported per board: claims per
// second, latency p50/p99 of the next calls, the shares of null replies (lost
// races) and of 503 (busy), and whether each ticket was claimed exactly once a
// round. Target: at least 500 claims/s, no 503.
//
// Each claim that wins is on disk before it is answered (the database syncs
// every commit), but claims that arrive together share one commit and one
// sync; --dir can put the database on a memory file system to show the
// server's own ceiling.
//
//   workstream_claims_bench [--rounds-scale N] [--dir FOLDER]
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/server_child.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kAgents = 32;

struct Totals {
  std::uint64_t calls = 0, claims = 0, nulls = 0, busy = 0, other = 0;
  std::vector<double> latencies_ms;
  double seconds = 0;
  bool once_each = true;
};

// The agents stay for every round on their own threads and connections; a
// round starts when they are let go together and ends with the reply of its
// last claim. The calls still under way then (null replies of agents that
// lost) finish before the next round, outside its time.
Totals drain(std::uint16_t port, const std::vector<std::string>& ids, int rounds) {
  Totals totals;
  qm::testing::HttpConnection admin(port, qm::bench::kBenchLimits);
  std::vector<std::unique_ptr<qm::testing::HttpConnection>> clients;
  for (int a = 0; a < kAgents; ++a)
    clients.push_back(std::make_unique<qm::testing::HttpConnection>(port, qm::bench::kBenchLimits));
  std::barrier start(kAgents + 1);
  std::barrier done(kAgents + 1);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> claimed{0};
  std::mutex mu;
  std::multiset<std::string> taken;
  Clock::time_point last_claim;
  std::vector<Totals> per(kAgents);
  std::vector<std::thread> agents;
  for (std::size_t a = 0; a < kAgents; ++a) {
    agents.emplace_back([&, a] {
      Totals& t = per[a];
      const std::string target = "/api/workstreams/next?claim=agent-" + std::to_string(a);
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        while (claimed.load() < ids.size()) {
          const auto t0 = Clock::now();
          const auto r = clients[a]->request("GET", target);
          const auto t1 = Clock::now();
          t.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          ++t.calls;
          if (r.status == 503) {
            ++t.busy;
          } else if (r.status != 200) {
            ++t.other;
          } else if (r.body == R"({"ticket":null})") {
            ++t.nulls;
          } else {
            const json j = json::parse(r.body);
            if (j["claimed"] == true) {
              ++t.claims;
              std::lock_guard lock(mu);
              taken.insert(j["ticket"]["id"].get<std::string>());
              if (++claimed == ids.size()) last_claim = t1;
            }
          }
        }
        done.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < rounds; ++round) {
    for (const auto& id : ids) {
      admin.request("POST", "/api/workstreams/tickets/" + id + "/status", R"({"status":"open"})");
    }
    claimed = 0;
    taken.clear();
    const Clock::time_point began = Clock::now();
    start.arrive_and_wait();
    done.arrive_and_wait();
    totals.seconds += std::chrono::duration<double>(last_claim - began).count();
    const std::set<std::string> distinct(taken.begin(), taken.end());
    if (taken.size() != ids.size() || distinct.size() != ids.size()) totals.once_each = false;
  }
  stop = true;
  start.arrive_and_wait();
  for (auto& t : agents) t.join();
  for (auto& t : per) {
    totals.calls += t.calls;
    totals.claims += t.claims;
    totals.nulls += t.nulls;
    totals.busy += t.busy;
    totals.other += t.other;
    totals.latencies_ms.insert(totals.latencies_ms.end(), t.latencies_ms.begin(),
                               t.latencies_ms.end());
  }
  return totals;
}

}  // namespace

int main(int argc, char** argv) {
  int scale = 1;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds-scale") scale = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
  }
  const auto root = dir / ("qm-claims-bench-" + std::to_string(::getpid()));
  int status = 0;
  {
    qm::bench::ServerProcess server(root);
    std::printf("%-8s %8s %10s %6s %9s %9s %8s %8s %s\n", "tickets", "rounds", "claims/s", "goal",
                "p50 ms", "p99 ms", "null %", "503 %", "each once");
    struct Board {
      int tickets, rounds;
    };
    std::vector<std::string> ids;
    qm::testing::HttpConnection admin(server.port(), qm::bench::kBenchLimits);
    for (const Board b : {Board{1, 100}, Board{10, 50}, Board{1000, 3}}) {
      while (static_cast<int>(ids.size()) < b.tickets) {
        const auto r = admin.request("POST", "/api/workstreams/tickets",
                                     R"({"title":"work )" + std::to_string(ids.size()) + "\"}");
        ids.push_back(json::parse(r.body)["ticket"]["id"]);
      }
      const Totals t = drain(server.port(), ids, b.rounds * scale);
      const double calls = static_cast<double>(t.calls);
      std::printf("%-8d %8d %10.0f %6s %9.2f %9.2f %8.1f %8.2f %s\n", b.tickets, b.rounds * scale,
                  static_cast<double>(t.claims) / t.seconds, "500",
                  qm::bench::percentile(t.latencies_ms, 0.5),
                  qm::bench::percentile(t.latencies_ms, 0.99),
                  100.0 * static_cast<double>(t.nulls) / calls,
                  100.0 * static_cast<double>(t.busy) / calls, t.once_each ? "yes" : "NO");
      if (!t.once_each || t.other != 0) status = 1;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
