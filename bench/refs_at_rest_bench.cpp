// A repository of very many refs at rest under the real poller: a generated
// repository of 200,000 packed refs (half local branches, half remote-tracking,
// in folders of 100), opened as the server opens it (first snapshot stored),
// its poll loop running on a runtime of 8 event-loop threads with the default
// period (400 ms, no watcher). Reported:
//   - the first branch list of the repository (the reading of its refs and the
//     listing a GET /api/r/{slug}/branches runs), against `git for-each-ref`
//     listing the same refs;
//   - this process's resident memory every --sample seconds over --seconds
//     (default 600), against the size of packed-refs; goal: a small multiple
//     of packed-refs, and flat;
//   - this process's CPU time over that window as a share of one core, the
//     poller's passes and the samples it handed to the blocking pool; goal:
//     under 1 %.
//
//   refs_at_rest_bench [--refs N] [--seconds S] [--sample S]
//
// Builds its repository and databases in a temporary folder and removes them.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "branches/branch_list.h"
#include "config/config.h"
#include "git/refs.h"
#include "runtime/runtime.h"
#include "runtime/task_handle.h"
#include "state/app_state.h"
#include "state/repo_state.h"
#include "store/index_db.h"
#include "store/main_db.h"
#include "support/bench_args.h"
#include "support/shell.h"
#include "watch/poller.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::bench::output_of;
using qm::bench::run;
using qm::bench::shell_quote;

const std::string kGit = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git";

// One commit on main and `count` more refs at it, written as git's packed-refs.
void make_repo(const fs::path& dir, int count) {
  const std::string git = kGit + " -C " + shell_quote(dir.string());
  run(kGit + " init -q -b main " + shell_quote(dir.string()));
  run(git + " -c user.name=B -c user.email=b@x commit -q --allow-empty -m base");
  const std::string id = output_of(git + " rev-parse HEAD");
  std::vector<std::string> names{"refs/heads/main"};
  for (int i = 0; i < count; ++i) {
    names.push_back(i % 2 == 0 ? fmt::format("refs/heads/team{}/branch-{}", i / 200, i)
                               : fmt::format("refs/remotes/origin/team{}/branch-{}", i / 200, i));
  }
  std::sort(names.begin(), names.end());
  std::ofstream out(dir / ".git/packed-refs", std::ios::binary);
  out << "# pack-refs with: peeled fully-peeled sorted \n";
  for (const std::string& name : names) out << id << ' ' << name << '\n';
  out.close();
  fs::remove(dir / ".git/refs/heads/main");
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const struct timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int refs = qm::bench::arg_int(argc, argv, "--refs", 200000);
  const int seconds = qm::bench::arg_int(argc, argv, "--seconds", 600);
  const int sample = qm::bench::arg_int(argc, argv, "--sample", 30);
  char pattern[] = "/tmp/qm-refs-at-rest-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root(pattern);
  const fs::path dir = root / "code/many";
  make_repo(dir, refs);
  const double packed_mib = static_cast<double>(fs::file_size(dir / ".git/packed-refs")) / 1048576.0;

  const auto git_start = Clock::now();
  const std::string listing = qm::bench::capture(
      kGit + " -C " + shell_quote(dir.string()) +
      " for-each-ref --format='%(refname) %(objectname)' refs/heads refs/remotes");
  const double git_ms = ms_since(git_start);
  const auto listed = std::count(listing.begin(), listing.end(), '\n');

  qm::Config c;
  c.db_path = root / "data/veld-mark.db";
  c.index_db_path = root / "data/index.db";
  c.code_root = root / "code";
  auto config = std::make_shared<const qm::Config>(c);
  qm::store::IndexDb index_db(c.index_db_path, qm::store::open_index_db(c.index_db_path, false),
                              false);
  auto [tx, rx] = qm::events::channel();
  auto state = qm::state::AppState::create(qm::store::open_main_db(c.main_db_settings()), index_db,
                                           "2026-01-01T00:00:00Z", config, tx);
  const long start_kib = rss_kib();
  qm::state::RepoState::Init init;
  init.slug = "many";
  init.path = dir;
  auto repo = std::make_shared<qm::state::RepoState>(std::move(init));
  // As the opening job does: the first snapshot and the default branch.
  repo->set_refs(std::make_shared<const qm::git::RefsSnapshot>(
      qm::git::read_refs({dir, std::nullopt})));
  repo->set_default_branch("main");

  qm::runtime::Runtime rt(8);
  rt.start();
  auto counts = std::make_shared<qm::watch::poller::PollCounts>();
  qm::watch::poller::PollTimings timings;
  timings.counts = counts;
  auto task = qm::runtime::spawn_task(rt.io().get_executor(),
                                      qm::watch::poller::poll_repo(state, repo, timings), "poller");

  // The first branch list, as GET /api/r/many/branches computes it.
  const auto list_start = Clock::now();
  qm::branches::ListContext context = qm::branches::list_context_job(*config, *repo);
  const std::optional<std::string> current = qm::git::strip_heads_prefix(*context.refs);
  auto list = qm::branches::list_branches_job(*repo, "main", context.refs, current);
  const double list_ms = ms_since(list_start);
  fmt::print("{} refs, packed-refs {:.1f} MiB; process before opening {:.1f} MiB resident\n",
             refs, packed_mib, static_cast<double>(start_kib) / 1024.0);
  fmt::print("first branch list: {:.0f} ms, {} rows; git for-each-ref: {:.0f} ms, {} refs\n",
             list_ms, list->branches.size(), git_ms, listed);
  context = {};
  list.reset();
  std::fflush(stdout);

  fmt::print("\nat rest:\n{:>6} {:>10} {:>14} {:>8} {:>8} {:>12}\n", "s", "RSS MiB",
             "x packed-refs", "CPU %", "passes", "sample jobs");
  const auto rest_start = Clock::now();
  const double cpu_start = cpu_seconds();
  const std::size_t passes_start = counts->passes.load();
  const std::size_t jobs_start = counts->sample_jobs.load();
  double cpu_last = cpu_start;
  auto last = rest_start;
  long first_kib = 0, peak_kib = 0, last_kib = 0;
  for (int at = 0; at <= seconds; at += sample) {
    if (at > 0) std::this_thread::sleep_until(rest_start + std::chrono::seconds(at));
    const long kib = rss_kib();
    const double cpu = cpu_seconds();
    const double wall = std::chrono::duration<double>(Clock::now() - last).count();
    if (at == 0) first_kib = kib;
    peak_kib = std::max(peak_kib, kib);
    last_kib = kib;
    const double mib = static_cast<double>(kib) / 1024.0;
    fmt::print("{:>6} {:>10.1f} {:>14.1f} {:>8} {:>8} {:>12}\n", at, mib, mib / packed_mib,
               at == 0 ? std::string("-") : fmt::format("{:.2f}", 100.0 * (cpu - cpu_last) / wall),
               counts->passes.load() - passes_start, counts->sample_jobs.load() - jobs_start);
    std::fflush(stdout);
    cpu_last = cpu;
    last = Clock::now();
  }
  const double window = std::chrono::duration<double>(Clock::now() - rest_start).count();
  const double cpu_share = 100.0 * (cpu_seconds() - cpu_start) / window;
  fmt::print(
      "over {:.0f} s at rest: CPU {:.2f} % of a core (goal < 1 %: {}); RSS {:.1f} -> {:.1f} MiB, "
      "peak {:.1f} MiB = {:.1f} x packed-refs\n",
      window, cpu_share, cpu_share < 1.0 ? "met" : "missed",
      static_cast<double>(first_kib) / 1024.0, static_cast<double>(last_kib) / 1024.0,
      static_cast<double>(peak_kib) / 1024.0, static_cast<double>(peak_kib) / 1024.0 / packed_mib);
  task.abort();
  fs::remove_all(root);
  return 0;
}
