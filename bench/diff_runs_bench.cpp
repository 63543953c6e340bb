// Diff runs against git itself, on a generated repository of 2000 files of 100
// lines each (kept in the temp folder between runs):
//   commit diffs of 10, 500 (about 22k rows) and 2000 files, parsed with
//   intra-line changes, against the same "git show" writing to /dev/null;
//   the working-tree diff with 200 untracked files against "git diff HEAD",
//   "git ls-files --others --exclude-standard" and reading the files.
// Each figure is the fastest of several runs (the least disturbed by other
// load on the machine), taken alternately for git and for the run. Not part of
// the test suite.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "git/command.h"
#include "git/diff_run.h"
#include "os/child_run.h"

namespace fs = std::filesystem;
using namespace qm;

namespace {

constexpr int kFiles = 2000;
constexpr int kLines = 100;
const fs::path kRoot = fs::temp_directory_path() / "qm-diff-bench-v2";

std::string line_text(int file, int line, bool changed) {
  return changed ? fmt::format("    value_{}_{} = compute(file, {}) + offset;  // revised\n", file,
                               line, line * 7)
                 : fmt::format("    value_{}_{} = compute(file, {});  // original\n", file, line,
                               line * 7);
}

std::string file_text(int file, bool changed) {
  std::string text;
  for (int l = 1; l <= kLines; ++l) {
    const bool edit = changed && (l % 25 == 10 || l % 25 == 11);
    text += line_text(file, l, edit);
  }
  return text;
}

std::string file_path(int i) { return fmt::format("d{:02}/file{:04}.txt", i % 20, i); }

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A base commit and three branches c10, c500, c2000 that each change the first
// N files in four places.
void generate() {
  if (fs::exists(kRoot / "done")) return;
  fs::remove_all(kRoot);
  fs::create_directories(kRoot);
  std::string stream = "commit refs/heads/base\ncommitter B <b@e> 1704067200 +0000\ndata 4\nbase\n";
  for (int i = 0; i < kFiles; ++i) {
    const std::string body = file_text(i, false);
    stream += fmt::format("M 100644 inline {}\ndata {}\n{}\n", file_path(i), body.size(), body);
  }
  for (int n : {10, 500, 2000}) {
    stream += fmt::format(
        "commit refs/heads/c{}\ncommitter B <b@e> 1704067300 +0000\ndata 6\nchange\nfrom "
        "refs/heads/base\n",
        n);
    for (int i = 0; i < n; ++i) {
      const std::string body = file_text(i, true);
      stream += fmt::format("M 100644 inline {}\ndata {}\n{}\n", file_path(i), body.size(), body);
    }
  }
  std::ofstream(kRoot / "stream") << stream;
  sh(
      fmt::format("cd {} && git init -q repo && cd repo && git fast-import --quiet < ../stream && "
                  "git checkout -q -f base && touch ../done",
                  kRoot.string()));
}

double time_ms(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Fastest times of `a` and `b`, run alternately so both see the same load.
std::pair<double, double> fastest_ms(int runs, const std::function<void()>& a,
                                     const std::function<void()>& b) {
  double best_a = 1e300, best_b = 1e300;
  for (int i = 0; i < runs; ++i) {
    best_a = std::min(best_a, time_ms(a));
    best_b = std::min(best_b, time_ms(b));
  }
  return {best_a, best_b};
}

// The command run exactly as a diff run would, output to /dev/null.
void git_to_null(const git::RepoLocation& location, const std::vector<std::string>& args) {
  os::UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  os::SpawnOptions options;
  options.stdout_stream = os::Stream::from_fd(null_fd.get());
  options.stderr_stream = os::Stream::null();
  const os::Child child = os::spawn_child(git::git_command(location, args), options);
  os::wait_child(child.pid);
}

// The same command read through a pipe and thrown away: what any consumer that
// reads git's output while it runs pays at least.
void git_to_pipe(const git::RepoLocation& location, const std::vector<std::string>& args) {
  os::SpawnOptions options;
  options.stderr_stream = os::Stream::null();
  os::Child child = os::spawn_child(git::git_command(location, args), options);
  std::vector<char> buf(64 * 1024);
  while (::read(child.stdout_pipe.get(), buf.data(), buf.size()) > 0) {
  }
  child.stdout_pipe.reset();
  os::wait_child(child.pid);
}

std::size_t rows_of(const diff::DiffSet& set) {
  std::size_t rows = 0;
  for (const auto& f : set.files) rows += f.rows.size();
  return rows;
}

}  // namespace

int main() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  generate();
  const git::RepoLocation location{kRoot / "repo", std::nullopt};
  const qm::DiffLimits commit_limits = qm::Config{}.commit_diff_limits;
  const qm::DiffLimits worktree_limits = qm::Config{}.worktree_diff_limits;

  std::printf("%-30s %6s %6s %9s %9s %9s %7s %7s\n", "commit diff", "files", "rows", "git>null",
              "git>pipe", "run ms", "/null", "/pipe");
  for (int n : {10, 500, 2000}) {
    std::vector<std::string> args = {"show", "--no-color", "-U3", "-M"};
    args.insert(args.end(), git::DIFF_SAFETY_ARGS.begin(), git::DIFF_SAFETY_ARGS.end());
    args.insert(args.end(),
                {"--format=", "--first-parent", "--end-of-options", fmt::format("c{}", n), "--"});
    const int runs = n == 2000 ? 8 : 15;
    git_to_null(location, args);      // warm the caches once
    std::vector<diff::DiffSet> kept;  // freed after the timing, not inside it
    const auto [git_ms, ours_ms] = fastest_ms(
        runs, [&] { git_to_null(location, args); },
        [&] { kept.push_back(git::run_diff_command(location, args, commit_limits)); });
    const double pipe_ms = fastest_ms(
                               runs, [&] { git_to_pipe(location, args); }, [] {})
                               .first;
    const diff::DiffSet& set = kept.back();
    std::printf("%-30s %6zu %6zu %9.1f %9.1f %9.1f %6.2fx %6.2fx\n",
                fmt::format("c{} (show)", n).c_str(), set.files.size(), rows_of(set), git_ms,
                pipe_ms, ours_ms, ours_ms / git_ms, ours_ms / pipe_ms);
  }
  const double full_ms =
      fastest_ms(
          5, [&] { git::commit_diff(location.work_tree, "c500", commit_limits); }, [] {})
          .first;
  std::printf("%-30s %42.1f\n", "c500 commit_diff (all steps)", full_ms);

  // Working tree: 500 changed files and 200 untracked files.
  for (int i = 0; i < 500; ++i)
    std::ofstream(location.work_tree / file_path(i)) << file_text(i, true);
  fs::create_directories(location.work_tree / "untracked");
  for (int i = 0; i < 200; ++i) {
    std::ofstream(location.work_tree / fmt::format("untracked/new{:03}.txt", i))
        << file_text(i, false);
  }
  std::vector<std::string> diff_args = {"diff", "--no-color", "-U3", "-M"};
  diff_args.insert(diff_args.end(), git::DIFF_SAFETY_ARGS.begin(), git::DIFF_SAFETY_ARGS.end());
  diff_args.insert(diff_args.end(), {"HEAD", "--"});
  git_to_null(location, diff_args);
  std::vector<diff::DiffSet> kept;
  const auto [git_ms, ours_ms] = fastest_ms(
      9,
      [&] {
        git_to_null(location, diff_args);
        const std::string listed =
            git::run_stdout(location, {"ls-files", "--others", "--exclude-standard", "-z"});
        std::size_t pos = 0, bytes = 0;
        while (pos < listed.size()) {
          const std::size_t end = listed.find('\0', pos);
          std::ifstream in(location.work_tree / listed.substr(pos, end - pos), std::ios::binary);
          std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
          bytes += content.size();
          pos = end + 1;
        }
        if (bytes == 0) std::exit(1);
      },
      [&] { kept.push_back(git::run_diff(location, worktree_limits)); });
  const diff::DiffSet& set = kept.back();
  std::printf("%-30s %6zu %6zu %9.1f %9s %9.1f %6.2fx\n", "working tree + 200 untracked",
              set.files.size(), rows_of(set), git_ms, "-", ours_ms, ours_ms / git_ms);
  sh(fmt::format("cd {} && git checkout -q -f base && git clean -qfd",
                 location.work_tree.string()));
  return 0;
}
