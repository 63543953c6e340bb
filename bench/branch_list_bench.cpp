// The branch list through the real router and HTTP frame on 127.0.0.1: 500
// branches of 1 to 20 commits off a 5,000-commit history, first without and
// then with a commit-graph.
//
//   cold  GET /api/r/big/branches after a ref moved (the memo misses), against
//         the shell loop `git for-each-ref --format='%(refname:lstrip=2)'
//         refs/heads | while read b; do git rev-list --left-right --count
//         main...refs/heads/$b; done`, interleaved; medians.
//         Goal: the endpoint at most 0.5 x the loop on 8 cores (the counts
//         run side by side under the bulk limiter).
//   hit   GET with no ref moved: the git processes it starts (counted by a
//         recording git put first on PATH for that pass only) and its p50.
//         Goal: 0 processes, p50 under 2 ms.
//
//   branch_list_bench [--commits N] [--branches N] [--runs N]
//
// Builds its repository (git fast-import) and databases in a temporary folder
// and removes them.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/bench_server.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::output_of;
using qm::bench::run;
using Clock = std::chrono::steady_clock;
using qm::bench::arg_int;
using qm::bench::median;
using qm::bench::ms;
using qm::bench::percentile;

const std::string kEnv = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";

// `commits` commits on main; branch i starts at a commit spread over the
// history and adds 1 + i % 20 commits of its own.
void build_history(const fs::path& repo, int commits, int branches) {
  run(kEnv + "git init -q -b main '" + repo.string() + "'");
  std::FILE* in =
      ::popen((kEnv + "git -C '" + repo.string() + "' fast-import --quiet").c_str(), "w");
  if (!in) std::exit(1);
  auto commit = [&](const std::string& ref, int mark, int from, int time, const std::string& file,
                    int n) {
    const std::string message = fmt::format("{} change {}\n", ref, n);
    const std::string body = fmt::format("line {}\n", n);
    std::string block = fmt::format("commit {}\nmark :{}\ncommitter B <b@x> {} +0000\ndata {}\n{}",
                                    ref, mark, time, message.size(), message);
    if (from > 0) block += fmt::format("from :{}\n", from);
    block += fmt::format("M 100644 inline {}\ndata {}\n{}\n", file, body.size(), body);
    std::fputs(block.c_str(), in);
  };
  for (int i = 1; i <= commits; ++i)
    commit("refs/heads/main", i, i - 1, 1700000000 + i * 60, "main.txt", i);
  int mark = commits;
  for (int b = 0; b < branches; ++b) {
    const std::string ref = fmt::format("refs/heads/topic/b{:03}", b);
    int from = 1 + (b * 9973) % commits;
    for (int k = 0; k < 1 + b % 20; ++k) {
      ++mark;
      commit(ref, mark, from, 1700000000 + (commits + mark) * 60, fmt::format("b{}.txt", b), k);
      from = mark;
    }
  }
  if (::pclose(in) != 0) {
    std::fprintf(stderr, "git fast-import failed\n");
    std::exit(1);
  }
  run(kEnv + "git -C '" + repo.string() + "' checkout -q -f main");
}

double time_loop(const fs::path& repo) {
  const std::string loop =
      "cd '" + repo.string() +
      "' && git for-each-ref --format='%(refname:lstrip=2)' refs/heads | while read b; do git "
      "rev-list --left-right --count main...refs/heads/\\$b; done > /dev/null";
  const auto start = Clock::now();
  run(kEnv + "sh -c \"" + loop + "\"");
  return ms(Clock::now() - start);
}

// Moves a remote-tracking ref by writing its file, so the next request misses
// the memo without a git process.
void move_a_ref(const fs::path& repo, const std::string& id) {
  fs::create_directories(repo / ".git/refs/remotes/bench");
  std::ofstream(repo / ".git/refs/remotes/bench/toggle") << id << "\n";
}

std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// Each measured request gets a fresh connection: the shell loop between two
// requests outlasts the server's keep-alive wait.
void measure(const char* title, const fs::path& repo, unsigned short port,
             const fs::path& recorder_bin, const fs::path& calls, int runs) {
  const std::string target = "/api/r/big/branches";
  const std::string ids[2] = {output_of("git -C '" + repo.string() + "' rev-parse main"),
                              output_of("git -C '" + repo.string() + "' rev-parse main~1")};
  std::vector<double> cold, loop;
  for (int i = 0; i < runs; ++i) {
    loop.push_back(time_loop(repo));
    move_a_ref(repo, ids[i % 2]);
    qm::testing::HttpConnection client(port, qm::bench::kBenchLimits);
    const auto start = Clock::now();
    qm::bench::ok_body(client, "GET", target);
    cold.push_back(ms(Clock::now() - start));
  }

  // The process counts, with the recording git first on PATH.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (recorder_bin.string() + ":" + path).c_str(), 1);
  move_a_ref(repo, ids[runs % 2]);
  const std::size_t before_cold = lines_in(calls);
  qm::testing::HttpConnection client(port, qm::bench::kBenchLimits);
  qm::bench::ok_body(client, "GET", target);
  const std::size_t cold_processes = lines_in(calls) - before_cold;
  const std::size_t before_hits = lines_in(calls);
  std::vector<double> hits;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    qm::bench::ok_body(client, "GET", target);
    hits.push_back(ms(Clock::now() - start));
  }
  const std::size_t hit_processes = lines_in(calls) - before_hits;
  ::setenv("PATH", path.c_str(), 1);

  const double c = median(cold), l = median(loop), h = percentile(hits, 0.5);
  std::printf("%s\n", title);
  std::printf("  cold GET %.1f ms  shell loop %.1f ms  ratio %.3f  (goal <= 0.5: %s)\n", c, l,
              c / l, c / l <= 0.5 ? "met" : "missed");
  std::printf("  cold GET started %zu git processes\n", cold_processes);
  std::printf(
      "  memo hit p50 %.3f ms  (goal < 2 ms: %s), %zu git processes in 200 hits "
      "(goal 0: %s)\n",
      h, h < 2 ? "met" : "missed", hit_processes, hit_processes == 0 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  const int commits = arg_int(argc, argv, "--commits", 5000);
  const int branches = arg_int(argc, argv, "--branches", 500);
  const int runs = arg_int(argc, argv, "--runs", 7);

  qm::bench::BenchState bench("qm-branch-list-bench");
  const qm::Config& config = bench.config();
  const auto& state = bench.state();
  const fs::path repo = config.code_root / "big";
  const auto built = Clock::now();
  build_history(repo, commits, branches);
  std::printf("%d commits and %d branches built in %.1f s; %s\n", commits, branches,
              ms(Clock::now() - built) / 1000, output_of("git --version").c_str());

  // A git that appends a line per call, then runs the real one.
  const fs::path recorder_bin = bench.dir() / "recorder";
  const fs::path calls = bench.dir() / "calls";
  fs::create_directories(recorder_bin);
  {
    std::ofstream script(recorder_bin / "git");
    script << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\nexec '"
           << output_of("command -v git") << "' \"$@\"\n";
  }
  fs::permissions(recorder_bin / "git", fs::perms::owner_all);
  std::ofstream(calls).flush();

  qm::state::RepoState::Init init;
  init.slug = "big";
  init.name = "big";
  init.rel_path = "big";
  init.path = repo;
  init.cache_bytes = 1 << 20;
  auto watched = std::make_shared<qm::state::RepoState>(std::move(init));
  watched->set_default_branch("main");
  watched->publish_status(qm::state::RepoAvailability::ready());
  state->repos.insert("big", watched);

  qm::bench::BenchServer server(state, 4);
  const std::string first = qm::bench::ok_body(server.port(), "GET", "/api/r/big/branches");
  if (first.find("\"topic/b499\"") == std::string::npos && branches == 500) {
    std::fprintf(stderr, "the list lacks a branch: %.200s\n", first.c_str());
    return 1;
  }

  measure("without a commit-graph:", repo, server.port(), recorder_bin, calls, runs);
  run(kEnv + "git -C '" + repo.string() + "' commit-graph write --reachable");
  measure("with a commit-graph:", repo, server.port(), recorder_bin, calls, runs);
  return 0;
}
