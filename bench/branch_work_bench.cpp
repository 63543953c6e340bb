// The branch panel's commit list and working-tree badge through the real
// router and HTTP frame on 127.0.0.1.
//
//   ahead  GET /commits?branch=feature&limit=500 on a branch 500 commits ahead,
//          once cold (the process has seen none of its commits), against
//          `git log --shortstat -n 500 feature` (median). Target: at most 1.5 x.
//          Then warm repeats: the "show" processes they start (target 0).
//   stat   GET /working/stat with 2,000 changed and 1,000 untracked files, the
//          memo dropped before each request, against `git diff --numstat -z -M
//          HEAD` plus `git ls-files --others --exclude-standard -z`, interleaved;
//          medians. Target: at most 1.3 x.
//   hit    GET /working/stat with nothing moved: git processes started (target
//          0) and p50 (target under 2 ms).
//
//   branch_work_bench [--runs N]
//
// Builds its repository (git fast-import) and databases in a temporary folder
// and removes them. Git calls are counted by a recording git put first on PATH
// only while counting, so timings run the real git directly.
#include <fmt/format.h>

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
constexpr int kFiles = 2000;
constexpr int kUntracked = 1000;
constexpr int kAhead = 500;

// main: one commit of kFiles files; feature: kAhead commits, each editing one.
void build_repo(const fs::path& repo) {
  run(kEnv + "git init -q -b main '" + repo.string() + "'");
  std::FILE* in =
      ::popen((kEnv + "git -C '" + repo.string() + "' fast-import --quiet").c_str(), "w");
  if (!in) std::exit(1);
  auto header = [&](const std::string& ref, int mark, int from, const std::string& message) {
    std::string block = fmt::format("commit {}\nmark :{}\ncommitter B <b@x> {} +0000\ndata {}\n{}",
                                    ref, mark, 1700000000 + mark * 60, message.size(), message);
    if (from > 0) block += fmt::format("from :{}\n", from);
    std::fputs(block.c_str(), in);
  };
  auto file = [&](const std::string& path, const std::string& body) {
    std::fputs(fmt::format("M 100644 inline {}\ndata {}\n{}\n", path, body.size(), body).c_str(),
               in);
  };
  header("refs/heads/main", 1, 0, "files\n");
  for (int f = 0; f < kFiles; ++f) file(fmt::format("src/f{:04}.txt", f), "one\ntwo\nthree\n");
  for (int c = 0; c < kAhead; ++c) {
    header("refs/heads/feature", 2 + c, c == 0 ? 1 : 1 + c, fmt::format("feature {}\n", c));
    file(fmt::format("src/f{:04}.txt", c % kFiles),
         fmt::format("one\nchanged {}\nthree\nfour\n", c));
  }
  if (::pclose(in) != 0) std::exit(1);
  run(kEnv + "git -C '" + repo.string() + "' checkout -q -f main");
}

std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::size_t shows_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(" show ") != std::string::npos) ++n;
  return n;
}

double time_shell(const std::string& command) {
  const auto start = Clock::now();
  run(command);
  return ms(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = arg_int(argc, argv, "--runs", 7);
  qm::bench::BenchState bench("qm-branch-work-bench");
  const auto& state = bench.state();
  const fs::path repo = bench.config().code_root / "big";
  build_repo(repo);
  std::printf("%s\n", output_of("git --version").c_str());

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
  const std::string recording_path = recorder_bin.string() + ":" + path;

  // The repository's row: the badge records branch activity against it.
  const std::int64_t repo_id = [&] {
    auto conn = state->db.conn();
    conn->exec(
        "INSERT INTO repo (slug, source_id, rel_path, display_name, created_at) "
        "VALUES ('big', 1, 'big', 'big', '2026-01-01T00:00:00Z')");
    return conn->last_insert_rowid();
  }();
  qm::state::RepoState::Init init;
  init.id = repo_id;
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

  // The ahead list: cold once, then warm.
  const std::string commits = "/api/r/big/commits?branch=feature&limit=500";
  const std::string git_log =
      "cd '" + repo.string() + "' && " + kEnv + "git log --shortstat -n 500 feature > /dev/null";
  std::vector<double> log_times;
  for (int i = 0; i < runs; ++i) log_times.push_back(time_shell(git_log));
  const auto cold_start = Clock::now();
  const std::string list = qm::bench::ok_body(server.port(), "GET", commits);
  const double cold = ms(Clock::now() - cold_start);
  if (list.find("\"mode\":\"ahead\"") == std::string::npos) {
    std::fprintf(stderr, "unexpected list: %.200s\n", list.c_str());
    return 1;
  }
  ::setenv("PATH", recording_path.c_str(), 1);
  const std::size_t shows_before = shows_in(calls);
  for (int i = 0; i < 3; ++i) qm::bench::ok_body(server.port(), "GET", commits);
  const std::size_t warm_shows = shows_in(calls) - shows_before;
  ::setenv("PATH", path.c_str(), 1);
  const double l = median(log_times);
  std::printf(
      "ahead list of %d commits:\n  cold GET %.1f ms  git log --shortstat %.1f ms  ratio %.3f"
      "  (target <= 1.5: %s)\n  warm repeats started %zu show processes (target 0: %s)\n",
      kAhead, cold, l, cold / l, cold / l <= 1.5 ? "met" : "missed", warm_shows,
      warm_shows == 0 ? "met" : "missed");

  // The badge: 2,000 changed and 1,000 untracked files.
  for (int f = 0; f < kFiles; ++f)
    std::ofstream(repo / fmt::format("src/f{:04}.txt", f), std::ios::app) << "added\n";
  fs::create_directories(repo / "new");
  for (int f = 0; f < kUntracked; ++f)
    std::ofstream(repo / fmt::format("new/u{:04}.txt", f)) << "a\nb\n";
  const std::string stat = "/api/r/big/working/stat";
  const std::string git_pair = "cd '" + repo.string() + "' && " + kEnv +
                               "git diff --numstat -z -M HEAD > /dev/null && " + kEnv +
                               "git ls-files --others --exclude-standard -z > /dev/null";
  std::vector<double> stat_times, pair_times;
  for (int i = 0; i < runs; ++i) {
    pair_times.push_back(time_shell(git_pair));
    watched->stat_memo.forget("");
    qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
    const auto start = Clock::now();
    qm::bench::ok_body(client, "GET", stat);
    stat_times.push_back(ms(Clock::now() - start));
  }
  const double s = median(stat_times), p = median(pair_times);
  std::printf(
      "working stat of %d changed and %d untracked files:\n  GET %.1f ms  git pair %.1f ms"
      "  ratio %.3f  (target <= 1.3: %s)\n",
      kFiles, kUntracked, s, p, s / p, s / p <= 1.3 ? "met" : "missed");

  // Memo hits.
  ::setenv("PATH", recording_path.c_str(), 1);
  qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
  qm::bench::ok_body(client, "GET", stat);  // fills the memo when the last request left it stale
  const std::size_t before = lines_in(calls);
  std::vector<double> hits;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    qm::bench::ok_body(client, "GET", stat);
    hits.push_back(ms(Clock::now() - start));
  }
  const std::size_t processes = lines_in(calls) - before;
  ::setenv("PATH", path.c_str(), 1);
  const double h = percentile(hits, 0.5);
  std::printf(
      "working stat memo hit: p50 %.3f ms (target < 2 ms: %s), %zu git processes in 200 "
      "hits (target 0: %s)\n",
      h, h < 2 ? "met" : "missed", processes, processes == 0 ? "met" : "missed");
  return 0;
}
