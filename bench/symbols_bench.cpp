// Definitions and references on real source files: every 16th path of a
// kernel source tree (about 5,000 files), copied into a fresh checkout and
// committed alone, as the index benchmark does; or, with "-" for the tree, the
// whole synthetic C tree of support/c_tree.h (the size of git's repository).
//
//   symbols_bench KERNEL_ROOT|- [RUNS] [--name NAME] [--goals-only]
//   (RUNS per row, default 20; warm caches)
//
// The goal rows (NAME, default strbuf_addf; the only rows with --goals-only):
// GET /definition and /references of NAME on the real server, cold (the first
// request of a server just started on the indexed tree, after that server's
// first pass and with the index file in the system's cache, as the tree is for
// git grep; one per start) and
// repeated, beside "git grep -w NAME" run alternately; goals: cold at most 3x
// git grep, repeat under 50 ms.
//
// Also measured:
//   - 256 files of the commit through read_blobs_batch against
//     "git cat-file --batch < names | wc -c" (target at most 1.2x) and against
//     256 read_blob calls (reported);
//   - GET /definition and /references of "init", "main" and a rare name on the
//     real server, warm, p50 and p99, and the 60- and 2000-file scans alone,
//     against "git grep -nw NAME" (targets: the rare name's p50 at most 0.5x
//     git grep, "init" no slower than it);
//   - the 2000-file scan at 2..8 threads (the scan sizes itself by the CPUs the
//     process may use, so the affinity mask is narrowed) against
//     "ctags --fields=+n -f - -L list" on the same files (target at most 1.5x at
//     the machine's core count);
//   - the peak RSS of the benchmark process and of the server.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "git/blobs.h"
#include "index/file_batch.h"
#include "index/language_for_path.h"
#include "index/symbol_search.h"
#include "index/tag_scan.h"
#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/c_tree.h"
#include "support/indexed_repo.h"
#include "support/server_child.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::capture;
using qm::bench::run;
using qm::bench::shell_quote;
namespace tags = qm::index::tags;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLimit = 4194304;

std::vector<double> samples(int runs, const std::function<void()>& work) {
  work();  // warm
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    t.push_back(qm::bench::ms(Clock::now() - start));
  }
  return t;
}

double p50(const std::vector<double>& t) { return qm::bench::percentile(t, 0.5); }
double p99(const std::vector<double>& t) { return qm::bench::percentile(t, 0.99); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Every 16th path of the tree, copied into `dest` and committed.
std::size_t make_subset(const fs::path& kernel, const fs::path& dest) {
  const std::string list = fs::exists(kernel / ".git")
                               ? "git -C " + shell_quote(kernel.string()) + " ls-files"
                               : "cd " + shell_quote(kernel.string()) +
                                     " && find . -type f | sed 's|^\\./||' | LC_ALL=C sort";
  const std::vector<std::string> paths = lines_of(capture(list + " | awk 'NR%16==1'"));
  for (const std::string& p : paths) {
    fs::create_directories((dest / p).parent_path());
    fs::copy_file(kernel / p, dest / p, fs::copy_options::overwrite_existing);
  }
  const std::string git = "cd " + shell_quote(dest.string()) +
                          " && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git";
  run("cd " + shell_quote(dest.string()) + " && rm -f .gitignore");
  run(git + " init -q -b main && " + git + " add -A && " + git +
      " -c user.name=b -c user.email=b@b commit -q -m subset");
  return paths.size();
}

// Narrows the CPUs this thread (and the workers it starts) may use to the first `n`.
void use_cpus(std::size_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t i = 0; i < n; ++i) CPU_SET(i, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long process_peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::string arg_text(int argc, char** argv, const char* name, const std::string& def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return argv[i + 1];
  }
  return def;
}

double best(const std::vector<double>& t) { return *std::min_element(t.begin(), t.end()); }

// The CPU time the process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which may hold spaces, in parentheses.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atol(field.c_str());  // utime, stime
  }
  return ticks;
}

// The CPU time of this process's waited-for children so far, in ms.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Waits until the server's first pass is over: a pass that finds nothing new
// writes nothing the index status would show, so until the server has used no
// CPU for 300 ms (polling every 50 ms, at most a minute).
void wait_own_pass(pid_t pid) {
  const auto limit = Clock::now() + std::chrono::minutes(1);
  long last = cpu_ticks(pid);
  int quiet = 0;
  while (quiet < 6 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long now = cpu_ticks(pid);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

// The goal rows: cold lookups on freshly started servers, then repeats, with
// git grep -w timed between them.
void goal_rows(const fs::path& root, const std::string& quoted, const std::string& name,
               int runs) {
  const std::string grep = "git -C " + quoted + " grep -w " + shell_quote(name) + " > /dev/null";
  for (const char* route : {"definition", "references"}) {
    std::vector<double> cold, warm, git;
    // CPU time beside the wall times: on a machine that others keep busy, a
    // wall time says more of them than of the work.
    std::vector<double> cold_cpu, git_cpu;
    std::size_t bytes = 0;
    bool truncated = false;
    auto lookup = [&](qm::testing::HttpConnection& client) {
      const auto start = Clock::now();
      const auto reply =
          client.request("GET", fmt::format("/api/r/subset/{}?name={}", route, name));
      const double took = qm::bench::ms(Clock::now() - start);
      if (reply.status != 200) throw std::runtime_error(reply.body);
      bytes = reply.body.size();
      truncated = nlohmann::json::parse(reply.body)["truncated"];
      return took;
    };
    for (int start = 0; start < 3; ++start) {
      // The index file in the system's cache as the tree is for git grep: a
      // cold lookup is a fresh server's, not a cold disk's.
      run("cat " + shell_quote((root / "data/index.db").string()) + " > /dev/null");
      qm::bench::ServerProcess server(root, {{"VELDMARK_INDEX_ENABLED", "true"}});
      qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
      qm::bench::wait_indexed(client, "subset", std::chrono::milliseconds(20));
      // A server starts with a full pass over the tree: the lookup comes after it.
      wait_own_pass(server.pid());
      const auto g0 = Clock::now();
      const double children0 = children_cpu_ms();
      run(grep + " || true");
      git_cpu.push_back(children_cpu_ms() - children0);
      git.push_back(qm::bench::ms(Clock::now() - g0));
      const long ticks0 = cpu_ticks(server.pid());
      cold.push_back(lookup(client));
      cold_cpu.push_back(static_cast<double>(cpu_ticks(server.pid()) - ticks0) * 1000.0 /
                         static_cast<double>(::sysconf(_SC_CLK_TCK)));
      for (int i = 0; i < runs / 3 + 1; ++i) {
        warm.push_back(lookup(client));
        const auto g1 = Clock::now();
        run(grep + " || true");
        git.push_back(qm::bench::ms(Clock::now() - g1));
      }
    }
    fmt::print("/{} {} ({} bytes, truncated {}): cold best {:.1f} ms median {:.1f} ms, "
               "git grep -w best {:.1f} ms -> cold {:.2f}x (goal <= 3x); repeat p50 {:.1f} ms "
               "p99 {:.1f} ms (goal < 50 ms); CPU: cold median {:.0f} ms, git grep -w median "
               "{:.0f} ms -> {:.2f}x\n",
               route, name, bytes, truncated, best(cold), p50(cold), best(git),
               best(cold) / best(git), p50(warm), p99(warm), p50(cold_cpu), p50(git_cpu),
               p50(cold_cpu) / p50(git_cpu));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: symbols_bench KERNEL_ROOT|- [RUNS] [--name NAME] [--goals-only]\n");
    return 2;
  }
  const bool synthetic = std::string(argv[1]) == "-";
  const int runs = argc > 2 && argv[2][0] != '-' ? std::atoi(argv[2]) : 20;
  const std::string goal_name = arg_text(argc, argv, "--name", "strbuf_addf");
  const std::size_t cores = std::thread::hardware_concurrency();
  const fs::path root =
      fs::temp_directory_path() / ("qm-symbols-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "code");
  const fs::path repo = root / "code/subset";
  std::size_t files = 0;
  if (synthetic) {
    qm::bench::make_c_tree(repo);
  } else {
    files = make_subset(fs::absolute(argv[1]), repo);
  }
  const std::string quoted = shell_quote(repo.string());
  const std::string head = lines_of(capture("git -C " + quoted + " rev-parse HEAD")).at(0);
  if (synthetic) files = lines_of(capture("git -C " + quoted + " ls-files")).size();
  fmt::print("tree: {} files, {} cores (a machine others are using)\n", files, cores);
  run("cd " + quoted + " && git ls-files -z | xargs -0 cat >/dev/null");  // warm
  {
    // The index is filled once; each goal row restarts the server on it.
    qm::bench::ServerProcess server(root, {{"VELDMARK_INDEX_ENABLED", "true"}});
    qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
    qm::bench::add_and_wait_indexed(client, "subset", std::chrono::milliseconds(20));
  }
  goal_rows(root, quoted, goal_name, runs);
  if (qm::bench::has_flag(argc, argv, "--goals-only")) {
    fs::remove_all(root);
    return 0;
  }

  // Language-bearing files in the checkout's order: the scans' candidates.
  std::vector<std::string> candidates;
  for (std::string& p : lines_of(capture("git -C " + quoted + " ls-files"))) {
    if (qm::index::language_for_path(p)) candidates.push_back(std::move(p));
  }

  // --- the batch reader ----------------------------------------------------------
  {
    const std::vector<std::string> batch(
        candidates.begin(),
        candidates.begin() + std::min<std::ptrdiff_t>(256, std::ssize(candidates)));
    std::string names;
    for (const std::string& p : batch) names += head + ":" + p + "\n";
    const fs::path names_file = root / "names.txt";
    std::ofstream(names_file) << names;
    const tags::ScanSource source = tags::ScanSource::revision({repo, std::nullopt}, head);
    const auto ours = samples(runs, [&] { tags::read_blobs_batch(source, batch, kLimit); });
    const auto git = samples(runs, [&] {
      run("git -C " + quoted + " cat-file --batch < " + shell_quote(names_file.string()) +
          " | wc -c > /dev/null");
    });
    const auto single = samples(std::max(3, runs / 5), [&] {
      for (const std::string& p : batch) qm::git::read_blob_in(repo, head, p, kLimit);
    });
    fmt::print(
        "read 256 files: read_blobs_batch p50 {:.1f} ms, git cat-file --batch | wc -c "
        "{:.1f} ms ({:.2f}x, target <= 1.2x), 256 read_blob calls {:.1f} ms ({:.1f}x slower)\n",
        p50(ours), p50(git), p50(ours) / p50(git), p50(single), p50(single) / p50(ours));
  }

  // --- the rare name: defined once in the subset ------------------------------------
  std::string rare;
  {
    const tags::ScanSource disk = tags::ScanSource::disk(repo);
    for (std::size_t i = candidates.size(); i-- > 0 && rare.empty();) {
      if (!candidates[i].ends_with(".c")) continue;
      auto text = tags::read_blobs_batch(disk, std::span(&candidates[i], 1), kLimit);
      if (!text[0]) continue;
      auto found = qm::index::tags::extract_tags(candidates[i], *text[0]);
      if (!found) continue;
      for (const auto& t : *found) {
        if (!t.is_definition || t.name.size() < 12) continue;
        const auto hits =
            lines_of(capture("git -C " + quoted + " grep -lw " + shell_quote(t.name)));
        if (hits.size() == 1) {
          rare = t.name;
          break;
        }
      }
    }
  }
  fmt::print("rare name: {}\n", rare);

  // --- the scans alone, and the endpoints on the real server ---------------------------
  {
    const tags::ScanSource disk = tags::ScanSource::disk(repo);
    for (std::size_t max : {std::size_t{60}, std::size_t{2000}}) {
      for (const std::string& name : {std::string("init"), std::string("main"), rare}) {
        const auto defs = samples(runs, [&] {
          tags::find_definitions(candidates, disk, name, kLimit, max, std::nullopt);
        });
        fmt::print("  scan {:4} files, {:>24}: p50 {:.1f} ms, p99 {:.1f} ms\n", max, name,
                   p50(defs), p99(defs));
      }
    }
  }
  // --- threads against ctags ----------------------------------------------------------
  {
    const std::vector<std::string> two_thousand(
        candidates.begin(),
        candidates.begin() + std::min<std::ptrdiff_t>(2000, std::ssize(candidates)));
    std::string list;
    for (const std::string& p : two_thousand) list += p + "\n";
    const fs::path list_file = root / "list.txt";
    std::ofstream(list_file) << list;
    const auto ctags = samples(std::max(3, runs / 4), [&] {
      run("cd " + quoted + " && ctags --fields=+n -f - -L " + shell_quote(list_file.string()) +
          " > /dev/null 2>&1");
    });
    const tags::ScanSource disk = tags::ScanSource::disk(repo);
    const std::size_t top = std::min<std::size_t>(8, std::max<std::size_t>(2, cores));
    for (std::size_t threads = 2; threads <= top; ++threads) {
      use_cpus(threads);
      const auto t = samples(std::max(3, runs / 4), [&] {
        tags::scan_files_parallel(two_thousand, disk, "init", kLimit, 2000, std::nullopt);
      });
      fmt::print("scan of {} files at {} threads: p50 {:.1f} ms; ctags {:.1f} ms -> {:.2f}x\n",
                 two_thousand.size(), tags::scan_thread_count(), p50(t), p50(ctags),
                 p50(t) / p50(ctags));
    }
    use_cpus(cores);
  }
  {
    qm::bench::ServerProcess server(root, {{"VELDMARK_INDEX_ENABLED", "true"}});
    qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
    qm::bench::wait_indexed(client, "subset", std::chrono::milliseconds(20));
    for (const std::string& name : {std::string("init"), std::string("main"), rare}) {
      const auto grep = samples(runs, [&] {
        run("git -C " + quoted + " grep -nw " + shell_quote(name) + " > /dev/null || true");
      });
      for (const char* route : {"definition", "references"}) {
        bool truncated = false;
        std::size_t size = 0;
        const auto t = samples(runs, [&] {
          const auto reply =
              client.request("GET", fmt::format("/api/r/subset/{}?name={}", route, name));
          if (reply.status != 200) throw std::runtime_error(reply.body);
          const auto body = nlohmann::json::parse(reply.body);
          truncated = body["truncated"];
          size = reply.body.size();
        });
        fmt::print(
            "/{} {:>24}: p50 {:.1f} ms, p99 {:.1f} ms ({} bytes, truncated {}); git grep -nw "
            "p50 {:.1f} ms -> {:.2f}x\n",
            route, name, p50(t), p99(t), size, truncated, p50(grep), p50(t) / p50(grep));
      }
    }
    fmt::print("server peak RSS: {} KiB\n", process_peak_kib(server.pid()));
  }

  fmt::print("benchmark peak RSS: {} KiB\n", peak_rss_kib());
  fs::remove_all(root);
  return 0;
}
