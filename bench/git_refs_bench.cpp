// Reading a checkout's refs from its files (git::read_refs) against asking
// git (for-each-ref through the command layer), for 50, 5,000 and 50,000
// branches stored as loose files or in packed-refs. The poller samples every
// watched repository's refs several times a second; this is what that costs.
//
// Then the poller itself over a repository at rest (500 and 5,000 packed refs,
// and 500 loose): the real poll loop on a runtime of 8 event-loop threads, on
// the 100 ms floor of its period without a watcher, for 3 s; the process's
// CPU time over that window divided by the passes the loop made, hand-offs,
// wake-ups and timers included, against one for-each-ref. Goal: the pass at
// least 20x cheaper than for-each-ref at 500 packed refs.
//
// Builds its repositories in a temporary folder and removes them. Each
// measurement stops after about a second, so the whole run stays bounded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <fmt/format.h>

#include <thread>

#include "state/app_state.h"
#include "state/repo_state.h"
#include "config/config.h"
#include "git/command.h"
#include "git/refs.h"
#include "git/refs_cache.h"
#include "os/child_run.h"
#include "runtime/runtime.h"
#include "runtime/task_handle.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "watch/poller.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace os = qm::os;
namespace git = qm::git;

void set_up_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  os::Command command;
  command.program = "git";
  command.args = {"-C", dir.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) command.set_env(name, "Bench");
  for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
    command.set_env(name, "bench@example.com");
  }
  command.set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  command.set_env("GIT_CONFIG_NOSYSTEM", "1");
  os::ChildOutput out = os::run_process(std::move(command), 120, false);
  if (!out.success()) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), out.stderr_bytes.c_str());
    std::exit(1);
  }
}

// Half the branches local, half remote-tracking, in folders of 100 as teams use them.
std::string ref_name(std::size_t i) {
  return i % 2 == 0 ? fmt::format("refs/heads/team{}/branch-{}", i / 200, i)
                    : fmt::format("refs/remotes/origin/team{}/branch-{}", i / 200, i);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::filesystem::path make_repo(const std::filesystem::path& dir, std::size_t count, bool packed) {
  std::filesystem::create_directories(dir);
  set_up_git(dir, {"init", "-q", "-b", "main"});
  set_up_git(dir, {"commit", "-q", "--allow-empty", "-m", "base"});
  std::string id = git::decode_lossy(git::run_ok({dir, std::nullopt}, {"rev-parse", "HEAD"}));
  id.resize(40);
  const std::filesystem::path git_dir = dir / ".git";
  if (packed) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(ref_name(i));
    names.push_back("refs/heads/main");
    std::sort(names.begin(), names.end());
    std::string text = "# pack-refs with: peeled fully-peeled sorted \n";
    for (const std::string& name : names) text += id + " " + name + "\n";
    std::filesystem::remove(git_dir / "refs/heads/main");
    write_text(git_dir / "packed-refs", text);
  } else {
    for (std::size_t i = 0; i < count; ++i) write_text(git_dir / ref_name(i), id + "\n");
  }
  return dir;
}

// Mean time of one call, running it for about `budget` (at least twice).
template <class F>
double mean_micros(F&& call, Clock::duration budget) {
  call();  // warm the caches
  std::size_t runs = 0;
  const auto start = Clock::now();
  while (runs < 2 || Clock::now() - start < budget) {
    call();
    ++runs;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(runs);
}

double cpu_micros() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const struct timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

struct PollCost {
  double cpu_us_per_pass = 0;
  std::size_t passes = 0;
  std::size_t sample_jobs = 0;
  double idle_us = 0;  // the process without a poller over the same window
};

// The real poll loop over `dir` for `window`, at rest.
PollCost poll_at_rest(const std::filesystem::path& dir, const std::filesystem::path& data,
                      Clock::duration window, unsigned io_threads) {
  qm::Config c;
  c.db_path = data / "veld-mark.db";
  c.index_db_path = data / "index.db";
  c.code_root = dir.parent_path();
  c.poll_interval = std::chrono::milliseconds(0);
  auto config = std::make_shared<const qm::Config>(c);
  qm::store::IndexDb index_db(c.index_db_path, qm::store::open_index_db(c.index_db_path, false), false);
  auto [tx, rx] = qm::events::channel();
  auto state = qm::state::AppState::create(qm::store::open_main_db(c.main_db_settings()), index_db,
                                         "2026-01-01T00:00:00Z", config, tx);
  qm::state::RepoState::Init init;
  init.slug = "bench";
  init.path = dir;
  init.default_branch_override = "main";
  auto repo = std::make_shared<qm::state::RepoState>(std::move(init));
  repo->set_refs(std::make_shared<const git::RefsSnapshot>(git::read_refs({dir, std::nullopt})));
  // Stamps older than the granularity, as a repository at rest has.
  std::this_thread::sleep_for(git::RefsCache::kRacyWindow * 2);

  qm::runtime::Runtime rt(io_threads);
  rt.start();
  // What the process spends with no poller at all, taken off below.
  const double idle_from = cpu_micros();
  std::this_thread::sleep_for(window);
  const double idle = cpu_micros() - idle_from;
  auto counts = std::make_shared<qm::watch::poller::PollCounts>();
  qm::watch::poller::PollTimings timings;
  timings.counts = counts;
  auto task = qm::runtime::spawn_task(rt.io().get_executor(),
                                      qm::watch::poller::poll_repo(state, repo, timings), "poller");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first samples
  const std::size_t passes = counts->passes.load();
  const std::size_t jobs = counts->sample_jobs.load();
  const double cpu = cpu_micros();
  std::this_thread::sleep_for(window);
  PollCost cost;
  cost.passes = counts->passes.load() - passes;
  cost.sample_jobs = counts->sample_jobs.load() - jobs;
  cost.idle_us = idle;
  cost.cpu_us_per_pass = std::max(0.0, cpu_micros() - cpu - idle) /
                         static_cast<double>(std::max<std::size_t>(cost.passes, 1));
  task.abort();
  return cost;
}

}  // namespace

// "poll" as the argument runs the poller's rows only; a second argument sets
// the event-loop threads (8 by default).
int main(int argc, char** argv) {
  const bool poll_only = argc > 1 && std::string(argv[1]) == "poll";
  const unsigned io_threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 8;
  char pattern[] = "/tmp/qm-refs-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path root(pattern);

  std::printf("%-8s %-7s %14s %14s %8s\n", "refs", "layout", "read_refs us", "for-each-ref us",
              "ratio");
  for (std::size_t count : {50u, 5000u, 50000u}) {
    if (poll_only) break;
    for (bool packed : {false, true}) {
      const std::filesystem::path dir =
          make_repo(root / fmt::format("{}-{}", count, packed ? "packed" : "loose"), count, packed);
      const git::RepoLocation location{dir, std::nullopt};

      std::size_t direct_refs = 0;
      std::size_t git_lines = 0;
      const double direct = mean_micros([&] { direct_refs = git::read_refs(location).refs.size(); },
                                        std::chrono::seconds(1));
      const double git = mean_micros(
          [&] {
            std::string out = git::run_ok(location, {"for-each-ref", "refs/heads", "refs/remotes",
                                                     "--format=%(refname) %(objectname)"});
            git_lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
          },
          std::chrono::seconds(1));
      if (direct_refs != git_lines) {
        std::fprintf(stderr, "mismatch: %zu refs read, git listed %zu\n", direct_refs, git_lines);
        return 1;
      }
      std::printf("%-8zu %-7s %14.1f %14.1f %7.1fx\n", count, packed ? "packed" : "loose", direct,
                  git, git / direct);
      std::filesystem::remove_all(dir);
    }
  }

  std::string version = git::decode_lossy(git::run_ok({root, std::nullopt}, {"--version"}));
  while (!version.empty() && version.back() == '\n') version.pop_back();
  std::printf("\npoller at rest (%s), 100 ms period, %u event-loop threads:\n", version.c_str(),
              io_threads);
  std::printf("%-8s %-7s %10s %16s %8s %12s %15s %8s %8s\n", "refs", "layout", "check us",
              "CPU us per pass", "passes", "sample jobs", "for-each-ref us", "check", "pass");
  struct Row {
    std::size_t count;
    bool packed;
  };
  for (Row row : {Row{500, true}, Row{5000, true}, Row{500, false}}) {
    const std::filesystem::path dir = make_repo(
        root / fmt::format("poll-{}-{}", row.count, row.packed ? "packed" : "loose"), row.count,
        row.packed);
    const git::RepoLocation location{dir, std::nullopt};
    const double git = mean_micros(
        [&] {
          git::run_ok(location, {"for-each-ref", "refs/heads", "refs/remotes",
                                 "--format=%(refname) %(objectname)"});
        },
        std::chrono::seconds(1));
    // The stamp check alone, as a pass at rest runs it on the poller's thread.
    git::RefsCache cache;
    const git::GitDirs dirs = *git::find_git_dir(dir);
    std::this_thread::sleep_for(git::RefsCache::kRacyWindow * 2);
    cache.read(dirs, true);
    bool current = true;
    const double check = mean_micros([&] { current = current && cache.still_current(); },
                                     std::chrono::milliseconds(500));
    if (!current) {
      std::fprintf(stderr, "the stamp check failed on refs at rest\n");
      return 1;
    }
    const PollCost cost = poll_at_rest(dir, root / fmt::format("data-{}-{}", row.count, row.packed),
                                       std::chrono::seconds(3), io_threads);
    const double ratio = git / cost.cpu_us_per_pass;
    std::printf("%-8zu %-7s %10.1f %16.1f %8zu %12zu %15.1f %7.0fx %7.1fx%s\n", row.count,
                row.packed ? "packed" : "loose", check, cost.cpu_us_per_pass, cost.passes,
                cost.sample_jobs, git, git / check, ratio,
                row.count == 500 && row.packed
                    ? (ratio >= 20 ? "  (goal >= 20x: met)" : "  (goal >= 20x: missed)")
                    : "");
    std::filesystem::remove_all(dir);
  }
  std::printf("(check: the stamp check alone; CPU per pass: the process's time with the poller\n"
              " less its time without one over the same window, timers and wake-ups included;\n"
              " the machine may be shared: each ratio is side by side)\n");
  std::filesystem::remove_all(root);
  return 0;
}
