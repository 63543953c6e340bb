// What the child-process runner costs per git command: `git rev-parse HEAD` in a
// small repository, run by a bare posix_spawn + read + waitpid loop, by
// os::run_process (reader threads, watchdog, registry), and by
// git::run_git (the same plus the limiter), at 1, 8 and 11 concurrent jobs.
//
// Usage: git_runner_bench [runs per job, default 100] [folders, default 15]
// Each configuration stops after its runs or after about 3 seconds, whichever
// comes first. Works in a temporary folder only. PATH is given that many empty
// folders before its own, as a user's PATH often has before git's: the bare
// loop started by name searches them on every start (one failed execve each),
// as the runner once did; "bare posix_spawn by path" names git's file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "git/command.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::os::Command;

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// One bare run: the child's stdout through a pipe, read to the end, then reaped.
bool bare_run(const std::vector<std::string>& argv_texts) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : argv_texts) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  char buf[4096];
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status == 0;
}

struct Result {
  long runs = 0;
  double seconds = 0;
};

Result measure(int jobs, int runs_per_job, const std::function<bool()>& one_run) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto stop_at = start + std::chrono::seconds(3);
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j) {
    threads.emplace_back([&] {
      for (int i = 0; i < runs_per_job && Clock::now() < stop_at; ++i) {
        if (!one_run()) failed = true;
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) std::fprintf(stderr, "some runs failed\n");
  return {done.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs_per_job = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int empty_folders = argc > 2 ? std::max(0, std::atoi(argv[2])) : 15;
  char tmpl[] = "/tmp/qm-runner-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path repo = tmpl;
  char folders_tmpl[] = "/tmp/qm-runner-bench-path-XXXXXX";
  if (!mkdtemp(folders_tmpl)) return 1;
  const fs::path folders = folders_tmpl;
  const char* path_env = std::getenv("PATH");
  std::string git_file;
  {
    std::FILE* which = ::popen("command -v git", "r");
    char line[4096] = {0};
    if (which && std::fgets(line, sizeof line, which)) git_file = line;
    if (which) ::pclose(which);
    while (!git_file.empty() && git_file.back() == '\n') git_file.pop_back();
  }
  std::string path_value;
  for (int i = 0; i < empty_folders; ++i) {
    fs::create_directories(folders / std::to_string(i));
    path_value += (folders / std::to_string(i)).string() + ":";
  }
  path_value += path_env ? path_env : "/usr/bin:/bin";
  ::setenv("PATH", path_value.c_str(), 1);
  if (!shell(
          "cd " + repo.string() +
          " && git init -q -b main && GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@b GIT_COMMITTER_NAME=a "
          "GIT_COMMITTER_EMAIL=a@b git -c commit.gpgsign=false commit -q --allow-empty -m x")) {
    std::fprintf(stderr, "could not make the benchmark repository\n");
    return 1;
  }

  const qm::git::RepoLocation location{repo, std::nullopt};
  const std::vector<std::string> args = {"rev-parse", "HEAD"};
  const Command built = qm::git::git_command(location, args);
  std::vector<std::string> bare_argv = {built.program};
  bare_argv.insert(bare_argv.end(), built.args.begin(), built.args.end());
  std::vector<std::string> by_path_argv = bare_argv;
  by_path_argv.front() = git_file;

  struct Way {
    const char* name;
    std::function<bool()> run;
  } ways[] = {
      {"bare posix_spawn", [&] { return bare_run(bare_argv); }},
      {"bare posix_spawn by path", [&] { return bare_run(by_path_argv); }},
      {"run_process", [&] { return qm::os::run_process(built, 120, false).success(); }},
      {"run_git", [&] { return qm::git::run_git(built).success(); }},
  };

  std::printf("%s; %d empty folders on PATH before git's (%s)\n", git_file.c_str(), empty_folders,
              path_env ? path_env : "");
  std::printf("%-26s %5s %8s %12s %12s\n", "runner", "jobs", "runs", "runs/s", "us/run/job");
  for (int jobs : {1, 8, 11}) {
    for (const Way& way : ways) {
      Result r = measure(jobs, runs_per_job, way.run);
      const double per_second = static_cast<double>(r.runs) / r.seconds;
      // Time one job waits per run: wall time per run times the jobs sharing it.
      const double latency_us = r.seconds * 1e6 * jobs / static_cast<double>(r.runs);
      std::printf("%-26s %5d %8ld %12.1f %12.1f\n", way.name, jobs, r.runs, per_second, latency_us);
    }
  }
  fs::remove_all(repo);
  fs::remove_all(folders);
  return 0;
}
