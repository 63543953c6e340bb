// Reading a checkout's refs from its files (git::read_refs) against asking
// git (for-each-ref through the command layer), for 50, 5,000 and 50,000
// branches stored as loose files or in packed-refs. The poller samples every
// watched repository's refs several times a second; this is what that costs.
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

#include <fmt/format.h>

#include "git/command.h"
#include "git/refs.h"
#include "os/child_run.h"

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
  os::GitOutput out = os::run_process(std::move(command), 120, false);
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

}  // namespace

int main() {
  char pattern[] = "/tmp/qm-refs-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path root(pattern);

  std::printf("%-8s %-7s %14s %14s %8s\n", "refs", "layout", "read_refs us", "for-each-ref us",
              "ratio");
  for (std::size_t count : {50u, 5000u, 50000u}) {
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
  std::filesystem::remove_all(root);
  return 0;
}
