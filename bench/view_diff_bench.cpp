// The diff of one commit through the real router and HTTP frame on 127.0.0.1.
//
//   cold  GET /api/r/big/diff?kind=commit&key=<40 hex> with the repository's
//         caches empty (a fresh repository record per sample), against
//         `git show --no-color -U3 -M --format= --first-parent <id> --` to
//         /dev/null; alternating, fastest of --runs each.
//         Goal: the endpoint at most 1.2 x git show.
//   warm  the same request again: git processes started (a recording git
//         first on PATH) and p50 / p99 of 200 requests.
//
//   view_diff_bench [--files N] [--lines N] [--runs N] [REPO COMMIT]
//
// Without REPO and COMMIT it builds a repository whose last commit changes
// --files files (500) of --lines lines (40) each in a temporary folder.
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
using qm::bench::ms;
using qm::bench::percentile;

const std::string kEnv = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";

// Two commits: the first adds `files` files, the second changes every fourth
// line of each.
void build(const fs::path& repo, int files, int lines) {
  run(kEnv + "git init -q -b main '" + repo.string() + "'");
  std::FILE* in =
      ::popen((kEnv + "git -C '" + repo.string() + "' fast-import --quiet").c_str(), "w");
  if (!in) std::exit(1);
  for (int c = 0; c < 2; ++c) {
    const std::string message = fmt::format("commit {}\n", c);
    std::string block = fmt::format(
        "commit refs/heads/main\nmark :{}\ncommitter B <b@x> {} +0000\n"
        "data {}\n{}",
        c + 1, 1700000000 + c * 60, message.size(), message);
    if (c > 0) block += "from :1\n";
    for (int f = 0; f < files; ++f) {
      std::string body;
      for (int l = 0; l < lines; ++l) {
        body += (c > 0 && l % 4 == 0) ? fmt::format("changed line {} of file {}\n", l, f)
                                      : fmt::format("line {} of file {} with some text\n", l, f);
      }
      block += fmt::format("M 100644 inline src/d{}/f{}.cpp\ndata {}\n{}\n", f % 20, f, body.size(),
                           body);
    }
    std::fputs(block.c_str(), in);
  }
  if (::pclose(in) != 0) std::exit(1);
  run(kEnv + "git -C '" + repo.string() + "' checkout -q -f main");
}

std::shared_ptr<qm::state::RepoState> fresh_repo(const fs::path& path) {
  qm::state::RepoState::Init init;
  init.slug = "big";
  init.name = "big";
  init.rel_path = "big";
  init.path = path;
  init.cache_bytes = 384ull << 20;
  auto repo = std::make_shared<qm::state::RepoState>(std::move(init));
  repo->set_default_branch("main");
  repo->publish_status(qm::state::RepoAvailability::ready());
  return repo;
}

std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = arg_int(argc, argv, "--files", 500);
  const int lines = arg_int(argc, argv, "--lines", 40);
  const int runs = arg_int(argc, argv, "--runs", 5);
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with("--")) {
      ++i;
      continue;
    }
    positional.emplace_back(argv[i]);
  }

  qm::bench::BenchState bench("qm-view-diff-bench");
  const auto& state = bench.state();
  fs::path repo = bench.config().code_root / "big";
  std::string commit;
  if (positional.size() == 2) {
    repo = fs::absolute(positional[0]);
    commit = output_of(kEnv + "git -C '" + repo.string() + "' rev-parse " + positional[1]);
  } else {
    build(repo, files, lines);
    commit = output_of(kEnv + "git -C '" + repo.string() + "' rev-parse main");
  }
  std::printf(
      "%s; repository %s, commit %s: %s\n", output_of("git --version").c_str(),
      repo.string().c_str(), commit.c_str(),
      output_of(kEnv + "git -C '" + repo.string() + "' show --shortstat --format= " + commit)
          .c_str());

  qm::bench::BenchServer server(state, 4);
  const std::string target = "/api/r/big/diff?kind=commit&key=" + commit;
  const std::string show = kEnv + "git -C '" + repo.string() +
                           "' show --no-color -U3 -M --format= --first-parent " + commit +
                           " -- > /dev/null";
  double best_cold = 1e18, best_git = 1e18;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    run(show);
    best_git = std::min(best_git, ms(Clock::now() - start));
    state->repos.insert("big", fresh_repo(repo));
    qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
    start = Clock::now();
    bytes = qm::bench::ok_body(client, "GET", target).size();
    best_cold = std::min(best_cold, ms(Clock::now() - start));
  }
  std::printf(
      "cold GET %.1f ms  git show %.1f ms  ratio %.3f  (goal <= 1.2: %s); reply %zu bytes\n",
      best_cold, best_git, best_cold / best_git, best_cold / best_git <= 1.2 ? "met" : "missed",
      bytes);

  // Warm: the processes started, with a recording git first on PATH.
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
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (recorder_bin.string() + ":" + path).c_str(), 1);
  state->repos.insert("big", fresh_repo(repo));
  qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
  qm::bench::ok_body(client, "GET", target);
  const std::size_t cold_processes = lines_in(calls);
  std::vector<double> warm;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    qm::bench::ok_body(client, "GET", target);
    warm.push_back(ms(Clock::now() - start));
  }
  const std::size_t warm_processes = lines_in(calls) - cold_processes;
  ::setenv("PATH", path.c_str(), 1);
  std::printf("cold GET started %zu git processes\n", cold_processes);
  std::printf(
      "warm p50 %.3f ms  p99 %.3f ms  %zu git processes in 200 requests; cold / warm p50 "
      "%.0f x\n",
      percentile(warm, 0.5), percentile(warm, 0.99), warm_processes,
      best_cold / percentile(warm, 0.5));
  return 0;
}
