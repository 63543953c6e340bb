// A file's last commit through the real router and HTTP frame on 127.0.0.1,
// against git alone: GET /api/r/{slug}/file/last-commit?path=target.txt in a
// repository of 20,000 commits where target.txt was last changed 10,000
// commits back, and `git log -n1 --format=%h -- target.txt` started directly
// in the same checkout, interleaved, on a warm cache. Median wall time of
// each; target: the endpoint at most 1.1 x git alone + 3 ms.
//
//   last_commit_bench [--commits N] [--runs N]
//
// Builds its repository (with git fast-import) and databases in a temporary
// folder and removes them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/bench_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::bench::arg_int;
using qm::bench::median;
using qm::bench::ms;

// `commits` commits on main, each changing churn.txt; the one in the middle
// also changes target.txt.
void build_history(const fs::path& repo, int commits) {
  const std::string env = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";
  if (std::system((env + "git init -q -b main '" + repo.string() + "'").c_str()) != 0) {
    std::fprintf(stderr, "git init failed\n");
    std::exit(1);
  }
  std::FILE* in =
      ::popen((env + "git -C '" + repo.string() + "' fast-import --quiet").c_str(), "w");
  if (!in) std::exit(1);
  const int touched = commits - commits / 2;
  for (int i = 1; i <= commits; ++i) {
    const std::string message = fmt::format("change {}\n", i);
    const std::string churn = fmt::format("line {}\n", i);
    std::string block =
        fmt::format("commit refs/heads/main\nmark :{}\ncommitter B <b@x> {} +0000\ndata {}\n{}", i,
                    1700000000 + i * 60, message.size(), message);
    if (i > 1) block += fmt::format("from :{}\n", i - 1);
    block += fmt::format("M 100644 inline churn.txt\ndata {}\n{}\n", churn.size(), churn);
    if (i == 1 || i == touched) {
      const std::string target = fmt::format("target, commit {}\n", i);
      block += fmt::format("M 100644 inline target.txt\ndata {}\n{}\n", target.size(), target);
    }
    std::fputs(block.c_str(), in);
  }
  if (::pclose(in) != 0) {
    std::fprintf(stderr, "git fast-import failed\n");
    std::exit(1);
  }
  if (std::system((env + "git -C '" + repo.string() + "' checkout -q -f main").c_str()) != 0) {
    std::exit(1);
  }
}

// git started directly, its output to the null device; the time until reaped.
double time_git(const fs::path& repo) {
  std::vector<std::string> args = {"git", "-C",          repo.string(), "log",
                                   "-n1", "--format=%h", "--",          "target.txt"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = ms(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return took;
}

std::string git_answer(const fs::path& repo) {
  std::FILE* out =
      ::popen(("git -C '" + repo.string() + "' log -n1 --format=%h -- target.txt").c_str(), "r");
  char buf[128] = {};
  const bool read = std::fgets(buf, sizeof buf, out) != nullptr;
  ::pclose(out);
  std::string id = read ? buf : "";
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  const int commits = arg_int(argc, argv, "--commits", 20000);
  const int runs = arg_int(argc, argv, "--runs", 21);

  qm::bench::BenchState bench("qm-last-commit-bench");
  const qm::Config& config = bench.config();
  const auto& state = bench.state();
  const fs::path repo = config.code_root / "big";
  const auto built = Clock::now();
  build_history(repo, commits);
  std::printf("%d commits built in %.1f s\n", commits, ms(Clock::now() - built) / 1000);

  qm::state::RepoState::Init init;
  init.slug = "big";
  init.name = "big";
  init.rel_path = "big";
  init.path = repo;
  init.cache_bytes = 1 << 20;
  auto watched = std::make_shared<qm::state::RepoState>(std::move(init));
  watched->publish_status(qm::state::RepoAvailability::ready());
  state->repos.insert("big", watched);

  qm::bench::BenchServer server(state, 4);
  qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
  const std::string target = "/api/r/big/file/last-commit?path=target.txt";
  const std::string want = R"({"commit":")" + git_answer(repo) + R"("})";
  const std::string got =
      qm::bench::ok_body(client, "GET", target);  // warms the cache, checks the answer
  if (got != want) {
    std::fprintf(stderr, "the endpoint answered %s, git %s\n", got.c_str(), want.c_str());
    return 1;
  }
  time_git(repo);

  std::vector<double> endpoint, alone;
  for (int i = 0; i < runs; ++i) {
    alone.push_back(time_git(repo));
    const auto start = Clock::now();
    qm::bench::ok_body(client, "GET", target);
    endpoint.push_back(ms(Clock::now() - start));
  }
  const double e = median(endpoint);
  const double g = median(alone);
  const double limit = 1.1 * g + 3;
  std::printf("last commit of a file changed %d commits back, %d runs (medians):\n", commits / 2,
              runs);
  std::printf("  endpoint %.2f ms  git alone %.2f ms  ratio %.3f  (target <= %.2f ms: %s)\n", e, g,
              e / g, limit, e <= limit ? "met" : "missed");
  return 0;
}
