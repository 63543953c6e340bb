// A branch-sections "move" of 1,000 branches in a repository of 5,000 local
// branches, through the real router and HTTP frame on 127.0.0.1 with a real
// main database: every request moves the next 1,000 branches into one of two
// sections (by name, so the section is looked up, not made), alternating, with
// the revision the previous reply gave. Measured with the refs loose and then
// packed, against `git for-each-ref refs/heads` (the listing a user would run)
// in the same repository, interleaved; medians and p95.
//
//   Target: p50 of the move under 50 ms.
//
//   sections_move_bench [--branches N] [--move N] [--runs N]
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/bench_server.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::run;
using Clock = std::chrono::steady_clock;
using qm::bench::arg_int;
using qm::bench::median;
using qm::bench::ms;
using qm::bench::percentile;

const std::string kEnv = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";

std::string branch_name(int i) { return fmt::format("topic/b{:05}", i); }

void build(const fs::path& repo, int branches) {
  run(kEnv + "git init -q -b main '" + repo.string() + "'");
  run(kEnv + "git -C '" + repo.string() +
      "' -c user.name=B -c user.email=b@x commit -q --allow-empty -m first");
  const fs::path lines = repo.parent_path() / "refs.txt";
  {
    std::ofstream out(lines);
    for (int i = 0; i < branches; ++i) out << "create refs/heads/" << branch_name(i) << " HEAD\n";
  }
  run(kEnv + "git -C '" + repo.string() + "' update-ref --stdin < '" + lines.string() + "'");
}

double time_listing(const fs::path& repo) {
  const auto start = Clock::now();
  run(kEnv + "git -C '" + repo.string() + "' for-each-ref refs/heads > /dev/null");
  return ms(Clock::now() - start);
}

void measure(const char* title, const fs::path& repo, unsigned short port, int branches,
             int per_move, int runs, std::int64_t& revision) {
  qm::testing::HttpConnection client(port, qm::bench::kBenchLimits);
  std::vector<double> moves, listings;
  for (int i = 0; i < runs; ++i) {
    nlohmann::json body{{"revision", revision}, {"op", "move"}, {"name", i % 2 ? "Odd" : "Even"}};
    auto& list = body["branches"] = nlohmann::json::array();
    const int first = (i * per_move) % branches;
    for (int k = 0; k < per_move; ++k) list.push_back(branch_name((first + k) % branches));
    const std::string text = body.dump();
    listings.push_back(time_listing(repo));
    const auto start = Clock::now();
    const std::string reply =
        qm::bench::ok_body(client, "POST", "/api/r/big/branch-sections", text);
    moves.push_back(ms(Clock::now() - start));
    revision = nlohmann::json::parse(reply)["state"]["revision"].get<std::int64_t>();
  }
  const double p50 = percentile(moves, 0.5), p95 = percentile(moves, 0.95);
  std::printf("%s\n", title);
  std::printf("  move of %d among %d: p50 %.2f ms  p95 %.2f ms  (target p50 < 50 ms: %s)\n",
              per_move, branches, p50, p95, p50 < 50 ? "met" : "missed");
  std::printf("  git for-each-ref refs/heads: median %.2f ms\n", median(listings));
}

}  // namespace

int main(int argc, char** argv) {
  const int branches = arg_int(argc, argv, "--branches", 5000);
  const int per_move = arg_int(argc, argv, "--move", 1000);
  const int runs = arg_int(argc, argv, "--runs", 41);

  qm::bench::BenchState bench("qm-sections-move-bench");
  const qm::Config& config = bench.config();
  const auto& state = bench.state();
  const fs::path repo = config.code_root / "big";
  build(repo, branches);

  qm::state::RepoState::Init init;
  init.slug = "big";
  init.name = "big";
  init.rel_path = "big";
  init.path = repo;
  init.cache_bytes = 1 << 20;
  {
    auto conn = state->db.conn();
    conn->execute(
        "INSERT INTO repo (slug, source_id, rel_path, display_name, created_at) "
        "VALUES ('big', 1, 'big', 'big', 't')");
    init.id = conn->last_insert_rowid();
  }
  auto watched = std::make_shared<qm::state::RepoState>(std::move(init));
  watched->set_default_branch("main");
  watched->publish_status(qm::state::RepoAvailability::ready());
  state->repos.insert("big", watched);

  qm::bench::BenchServer server(state, 4);
  std::int64_t revision = 0;
  measure("loose refs:", repo, server.port(), branches, per_move, runs, revision);
  run(kEnv + "git -C '" + repo.string() + "' pack-refs --all");
  measure("packed refs:", repo, server.port(), branches, per_move, runs, revision);
  return 0;
}
