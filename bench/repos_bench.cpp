// The repository endpoints under load, through the real router and HTTP frame
// on 127.0.0.1:
//
//   1. GET /api/repos with 200 watched repositories: latency per request on one
//      keep-alive connection (p50, p90, p99) and how many child processes the
//      requests started (the list runs no git, so none).
//   2. GET /api/repos/browse over a code root of about 5,000 folders (500 git
//      repositories, some with linked worktrees), against
//      `find <root> -maxdepth 4 -type d` on the same tree in the same run, both
//      on a warm cache: median wall time of each and their ratio.
//
//   repos_bench [--requests N] [--runs N] [--worktree-repos N]
//
// Builds its databases and tree in a temporary folder and removes them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "os/running_commands.h"
#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/bench_server.h"

namespace {

using qm::bench::arg_int;
using qm::bench::ms;
using qm::bench::percentile;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void sh(const std::string& script) {
  if (std::system(script.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", script.c_str());
    std::exit(1);
  }
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// A program started directly (no shell in between), its output to the null
// device; the wall time until it has been reaped.
Clock::duration time_run(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto took = Clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return took;
}

Clock::duration time_find(const fs::path& root) {
  return time_run({"find", root.string(), "-maxdepth", "4", "-type", "d"});
}

// Child processes started so far: the running-command registry numbers every
// child in order, so the next number tells how many came before.
std::uint64_t children_so_far() {
  const std::uint64_t id = qm::os::register_running();
  qm::os::unregister_running(id);
  return id;
}

// 10 organisations x 10 teams; each team holds 5 repositories (each with four
// folders of its own) and a notes tree of 21 folders, and every repository of
// the first `worktree_repos` teams' first repository gets two linked worktrees
// beside it. About 5,000 folders besides the repositories' .git.
void build_tree(const fs::path& root, int worktree_repos) {
  std::string script = "set -e; export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 "
                       "GIT_AUTHOR_NAME=B GIT_AUTHOR_EMAIL=b@x GIT_COMMITTER_NAME=B "
                       "GIT_COMMITTER_EMAIL=b@x; cd " + quote(root) + "\n";
  int with_worktrees = 0;
  for (int o = 0; o < 10; ++o) {
    for (int t = 0; t < 10; ++t) {
      const std::string team = fmt::format("Org{}/team-{}", o, t);
      script += fmt::format(
          "mkdir -p {0}/notes && for y in 2022 2023 2024 2025; do for q in 1 2 3 4; do "
          "mkdir -p {0}/notes/$y/q$q; done; done\n",
          team);
      for (int r = 0; r < 5; ++r) {
        const std::string repo = fmt::format("{}/service-{}", team, r);
        script += fmt::format("mkdir -p {0}/src/lib {0}/docs {0}/test && git init -q {0}\n", repo);
        if (r == 0 && with_worktrees < worktree_repos) {
          ++with_worktrees;
          script += fmt::format(
              "git -C {0} commit -q --allow-empty -m first && "
              "git -C {0} worktree add -q -b wt-a ../wt-{1}-a && "
              "git -C {0} worktree add -q --detach ../wt-{1}-b\n",
              repo, r);
        }
      }
    }
  }
  sh(script);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = arg_int(argc, argv, "--requests", 5000);
  const int runs = arg_int(argc, argv, "--runs", 21);
  const int worktree_repos = arg_int(argc, argv, "--worktree-repos", 10);

  qm::bench::BenchState bench("qm-repos-bench");
  const qm::Config& config = bench.config();
  const auto& state = bench.state();

  // 200 watched repositories with mixed-case, partly non-ASCII names, as the
  // watch registry leaves them once they opened.
  for (int i = 0; i < 200; ++i) {
    qm::state::RepoState::Init init;
    init.slug = fmt::format("repo-{}", i);
    init.name = fmt::format("{}{}-service", i % 3 == 0 ? "Team" : i % 3 == 1 ? "core" : "Übung", i);
    init.rel_path = fmt::format("org/{}", init.slug);
    init.path = config.code_root / init.rel_path;
    init.cache_bytes = 1 << 20;
    auto repo = std::make_shared<qm::state::RepoState>(std::move(init));
    repo->publish_status(qm::state::RepoAvailability::ready());
    state->repos.insert(repo->slug, repo);
  }

  qm::bench::BenchServer server(state, 4);
  const unsigned short port = server.port();

  // 1. The repository list.
  {
    qm::testing::HttpConnection client(port, qm::bench::kBenchLimits);
    for (int i = 0; i < 200; ++i) qm::bench::ok_body(client, "GET", "/api/repos");  // warm-up
    const std::uint64_t children_before = children_so_far();
    std::vector<double> took;
    took.reserve(static_cast<std::size_t>(requests));
    std::size_t bytes = 0;
    for (int i = 0; i < requests; ++i) {
      const auto start = Clock::now();
      bytes = qm::bench::ok_body(client, "GET", "/api/repos").size();
      took.push_back(ms(Clock::now() - start));
    }
    const std::uint64_t children = children_so_far() - children_before - 1;
    std::printf("GET /api/repos, 200 repositories, %d requests, %zu-byte reply:\n", requests,
                bytes);
    std::printf("  p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  (target p50 < 1 ms)\n",
                percentile(took, 0.5), percentile(took, 0.9), percentile(took, 0.99));
    std::printf("  child processes started: %llu  (target 0)\n",
                static_cast<unsigned long long>(children));
  }

  // 2. The browse against find.
  {
    const auto built = Clock::now();
    build_tree(config.code_root, worktree_repos);
    const std::string count_cmd =
        "find " + quote(config.code_root) + " -type d -not -path '*/.git*' | wc -l";
    std::printf("\ntree built in %.1f s: ", ms(Clock::now() - built) / 1000);
    std::fflush(stdout);
    sh(count_cmd + " | tr -d '\\n'; echo ' folders besides .git'");

    qm::testing::HttpConnection client(port, qm::bench::kBenchLimits);
    // Warm the cache with both.
    const std::string listing = qm::bench::ok_body(client, "GET", "/api/repos/browse");
    time_find(config.code_root);
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = listing.find("\"rel_path\"", at)) != std::string::npos; ++at) {
      ++entries;
    }
    std::vector<double> browse, find, spawn;
    for (int i = 0; i < runs; ++i) {
      spawn.push_back(ms(time_run({"git", "--version"})));
      auto start = Clock::now();
      qm::bench::ok_body(client, "GET", "/api/repos/browse");
      browse.push_back(ms(Clock::now() - start));
      find.push_back(ms(time_find(config.code_root)));
    }
    const double b = percentile(browse, 0.5);
    const double f = percentile(find, 0.5);
    std::printf("GET /api/repos/browse: %zu entries, %d repositories with two worktrees each\n",
                entries, worktree_repos);
    std::printf("  browse median %.2f ms, find -maxdepth 4 -type d median %.2f ms, "
                "ratio %.2f  (target <= 2)\n",
                b, f, b / f);
    std::printf("  for scale: starting and reaping `git --version` takes %.2f ms (median)\n",
                percentile(spawn, 0.5));
  }

  server.stop();
  return 0;
}
