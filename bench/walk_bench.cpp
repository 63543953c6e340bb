// The working-tree walk (index::scan::walk_files, limit 200,000) against the
// listings it must not cost more than: git's own "ls-files -co
// --exclude-standard -z" and "find . -type f -o -type l", on a tree the caller
// names (a large committed checkout, such as a kernel source tree). Warm, and
// cold when /proc/sys/vm/drop_caches can be written; the walk with 1, 2 and
// all threads. Also checks that the walk lists exactly git's path set.
//
// The tree used so far: Debian's linux-source-6.1 tarball unpacked, the lines
// that Debian's packaging appends to the top-level .gitignore removed (they
// ignore every top-level entry, which would leave nothing to list), then
// "git add -A" and one commit.
//
//   walk_bench ROOT [RUNS]            measure (RUNS per row, default 5)
//   walk_bench --list ROOT [LIMIT]    each path of walk_files(ROOT, LIMIT)
//                                     followed by a NUL on standard output,
//                                     then "truncated" or "complete" on
//                                     standard error
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/scan.h"
#include "runtime/online_processors.h"
#include "runtime/walk_threads.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace scan = qm::index::scan;

constexpr std::size_t LIMIT = 200000;

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command and gives its standard output.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string git_env() { return "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 "; }

bool can_drop_caches() { return ::access("/proc/sys/vm/drop_caches", W_OK) == 0; }

void drop_caches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

struct Timing {
  double median_ms = 0, min_ms = 0;
};

Timing measure(int runs, bool cold, const std::function<void()>& body) {
  if (!cold) body();  // one warm-up run fills the caches
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    if (cold) drop_caches();
    auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return Timing{ms[ms.size() / 2], ms.front()};
}

int list_mode(const std::filesystem::path& root, std::size_t limit) {
  auto walked = scan::walk_files(root, limit);
  std::string out;
  for (const auto& f : walked.files) {
    out += f.path;
    out.push_back('\0');
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", walked.truncated ? "truncated" : "complete");
  return 0;
}

std::set<std::string> split_nul(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--list")
    return list_mode(argv[2], argc >= 4 ? std::stoull(argv[3]) : LIMIT);
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk_bench ROOT [RUNS] | walk_bench --list ROOT [LIMIT]\n");
    return 2;
  }
  const std::filesystem::path root = std::filesystem::absolute(argv[1]);
  const int runs = argc >= 3 ? std::atoi(argv[2]) : 5;
  const std::size_t all = qm::runtime::online_processors().value_or(1);

  const std::string git_cmd = "cd " + shell_quote(root.string()) + " && " + git_env() +
                              "git ls-files -co --exclude-standard -z";
  const std::string find_cmd =
      "cd " + shell_quote(root.string()) + " && find . -type f -o -type l > /dev/null";

  // Parity first: the walk must list exactly git's paths.
  qm::runtime::set_walk_thread_count(all);
  auto walked = scan::walk_files(root, LIMIT);
  std::set<std::string> ours;
  for (const auto& f : walked.files) ours.insert(f.path);
  auto theirs = split_nul(capture(git_cmd));
  std::vector<std::string> only_ours, only_git;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                      std::back_inserter(only_ours));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(),
                      std::back_inserter(only_git));
  fmt::print("tree: {} ({} files by the walk{}, {} by git)\n", root.string(), ours.size(),
             walked.truncated ? ", truncated" : "", theirs.size());
  fmt::print("parity with git: {}\n", only_ours.empty() && only_git.empty()
                                          ? std::string("equal")
                                          : fmt::format("{} only in the walk, {} only in git",
                                                        only_ours.size(), only_git.size()));
  for (std::size_t i = 0; i < std::min<std::size_t>(only_ours.size(), 5); ++i)
    fmt::print("  only in the walk: {}\n", only_ours[i]);
  for (std::size_t i = 0; i < std::min<std::size_t>(only_git.size(), 5); ++i)
    fmt::print("  only in git: {}\n", only_git[i]);

  std::vector<bool> states = {false};
  if (can_drop_caches())
    states.push_back(true);
  else
    fmt::print("cold runs skipped: /proc/sys/vm/drop_caches is not writable\n");

  std::vector<std::size_t> thread_counts = {1, 2, all};
  thread_counts.erase(std::unique(thread_counts.begin(), thread_counts.end()), thread_counts.end());
  fmt::print("processors: {}; {} runs per row; times in ms (median / min)\n", all, runs);
  for (bool cold : states) {
    const char* state = cold ? "cold" : "warm";
    Timing git = measure(runs, cold, [&] { capture(git_cmd); });
    Timing find = measure(runs, cold, [&] { std::system(find_cmd.c_str()); });
    fmt::print("{} git ls-files -co --exclude-standard: {:8.1f} / {:8.1f}\n", state, git.median_ms,
               git.min_ms);
    fmt::print("{} find -type f -o -type l:            {:8.1f} / {:8.1f}\n", state, find.median_ms,
               find.min_ms);
    for (std::size_t threads : thread_counts) {
      qm::runtime::set_walk_thread_count(threads);
      Timing walk = measure(runs, cold, [&] { scan::walk_files(root, LIMIT); });
      fmt::print("{} walk_files, {} thread(s):            {:8.1f} / {:8.1f}   {:.2f}x git\n", state,
                 threads, walk.median_ms, walk.min_ms, walk.median_ms / git.median_ms);
    }
  }
  return 0;
}
