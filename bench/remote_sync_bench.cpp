// What the mirror of one repository costs against a real sshd on loopback (the
// test harness's), with a repository of about 5,000 files and 50 MB of
// incompressible content, each figure beside the plain command it builds on:
//
//   first sync          sync_repository into an empty cache  vs  rsync -a into an empty folder
//   unchanged sync      sync_repository over a current copy  vs  rsync -a into an up-to-date copy
//                       (target: at most 2x; the source folder grows by under 1 MB)
//   one file changed    sync_repository after one file changed on the host  vs  rsync -a
//                       into a copy one file behind (no target: the price of the
//                       listing that lets an unchanged sync keep its copy)
//   tar fallback        sync_repository on a host without rsync  vs  ssh host tar c | tar x
//                       (target: at most 1.2x)
//
// The cost of one ssh session (ssh qm-ok true) is printed first: a sync opens
// one more session than the plain command when nothing changed (the
// validation; the listing stands for the plain rsync's own), two more when
// something did (the listing before the copy) or the host has no rsync (the
// listing that finds none), so a slow login shell on the host weighs on the
// ratios.
//
// Usage: remote_sync_bench [runs, default 3]. Medians of wall time. Needs
// /usr/sbin/sshd (scripts/setup.sh installs it); works in a temporary folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "remote/shell_quote.h"
#include "remote/sync_repository.h"
#include "support/git_fixture.h"
#include "support/sshd_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::testing::shell_quote;

constexpr int kFiles = 5000;
constexpr std::size_t kBytes = 50u << 20;

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

double median_secs(int runs, const std::function<void()>& before, const std::function<bool()>& op) {
  std::vector<double> secs;
  for (int i = 0; i < runs; ++i) {
    before();
    const auto start = Clock::now();
    if (!op()) {
      std::fprintf(stderr, "a measured run failed\n");
      std::exit(1);
    }
    secs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(secs.begin(), secs.end());
  return secs[secs.size() / 2];
}

// Disk space of a folder, hard links counted once, in KiB.
long du_kib(const fs::path& folder) {
  const std::string out = qm::testing::run_shell("du -sk " + shell_quote(folder.string())).out;
  return std::strtol(out.c_str(), nullptr, 10);
}

void make_big_repository(const fs::path& dir) {
  qm::testing::GitRepo repo(dir);
  std::mt19937_64 random(42);
  const std::size_t per_file = kBytes / kFiles;
  std::string content(per_file, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (std::size_t k = 0; k + 8 <= content.size(); k += 8) {
      const std::uint64_t v = random();
      std::memcpy(&content[k], &v, 8);
    }
    const fs::path file =
        dir / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  repo.commit_all("big");
}

void row(const char* name, double ours, double plain, const char* target) {
  std::printf("%-18s %9.3f s %9.3f s %7.2fx   %s\n", name, ours, plain, ours / plain, target);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!qm::testing::sshd_installed()) {
    std::fprintf(stderr, "%s\n", qm::testing::kSshdMissing);
    return 1;
  }
  qm::testing::SshdHarness harness;
  const fs::path big = harness.remote_root() / "bench/big";
  std::printf("making %d files, %zu MB ...\n", kFiles, kBytes >> 20);
  make_big_repository(big);
  std::printf("repository with .git: %ld MB\n", du_kib(big) / 1024);

  qm::Config config;
  config.remote_cache_root = harness.scratch() / "remotes";
  qm::store::Source source;
  source.id = 9;
  source.kind = qm::store::SourceKind::ssh;
  source.ssh_host = "qm-ok";
  source.root = harness.remote_root().string();
  qm::store::Source norsync = source;
  norsync.ssh_host = "qm-norsync";
  const fs::path folder = config.remote_cache_root / "source-9";
  const fs::path plain = harness.scratch() / "plain";
  auto sync = [&](const qm::store::Source& s) {
    return qm::remote::failure_of(qm::remote::sync_repository(config, s, "bench/big")) == nullptr;
  };
  auto clear = [&] {
    fs::remove_all(config.remote_cache_root);
    fs::remove_all(plain);
    fs::create_directories(plain);
  };
  // rsync's own -s form keeps the remote path one word; the same ssh wrapper
  // serves both sides of each comparison.
  const std::string plain_rsync = "rsync -a -s -e ssh qm-ok:" + shell_quote(big.string()) + "/ " +
                                  shell_quote(plain.string()) + "/";

  // Every ssh session pays the host's login-shell start-up; see above for how
  // many more a sync opens than the plain command.
  const double session = median_secs(
      runs, [] {}, [] { return shell("ssh qm-ok true"); });
  std::printf("one ssh session (ssh qm-ok true): %.3f s\n", session);

  std::printf("\n%-18s %11s %11s %8s   %s\n", "", "ours", "plain", "ratio", "target");
  const double first_ours = median_secs(runs, clear, [&] { return sync(source); });
  const double first_plain = median_secs(runs, clear, [&] { return shell(plain_rsync); });
  row("first sync", first_ours, first_plain, "-");

  clear();
  if (!sync(source) || !shell(plain_rsync)) return 1;
  const long before_kib = du_kib(folder);
  const double again_ours = median_secs(
      runs, [] {}, [&] { return sync(source); });
  const long after_kib = du_kib(folder);
  const double again_plain = median_secs(
      runs, [] {}, [&] { return shell(plain_rsync); });
  row("unchanged sync", again_ours, again_plain, "at most 2x");
  std::printf("%-18s %ld KiB after %d unchanged syncs (target: under 1 MB)\n", "  source growth",
              after_kib - before_kib, runs);

  int edits = 0;
  auto change_one = [&] {
    std::ofstream(big / "d0" / "f0.bin", std::ios::app) << "edit " << ++edits << "\n";
  };
  const double changed_ours = median_secs(runs, change_one, [&] { return sync(source); });
  const double changed_plain = median_secs(runs, change_one, [&] { return shell(plain_rsync); });
  row("one file changed", changed_ours, changed_plain, "-");

  const std::string plain_tar = "ssh qm-norsync tar -C " +
                                shell_quote(qm::remote::shell_quote(big.string())) +
                                " -cf - . | tar -xf - -C " + shell_quote(plain.string());
  const double tar_ours = median_secs(runs, clear, [&] { return sync(norsync); });
  const double tar_plain = median_secs(runs, clear, [&] { return shell(plain_tar); });
  row("tar fallback", tar_ours, tar_plain, "at most 1.2x");
  return 0;
}
