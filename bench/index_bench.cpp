// The code index on real source files: every 16th path of a kernel source
// tree (about 5,000 files), copied into a fresh checkout and committed alone.
//
//   index_bench KERNEL_ROOT [EDITS]
//
// KERNEL_ROOT is a git checkout (its "git ls-files" order) or a plain
// unpacked tree (then "find -type f", sorted by bytes). Measured, warm:
//   - start to first_scan_done of the real server (add over HTTP, polled on
//     /index every 5 ms), against the I/O floor ("git ls-files -z | xargs -0
//     cat") and the FTS floor (the same texts into a fresh index-schema
//     full-text table, one transaction); target at most 1.5x the FTS floor;
//   - one-line edit to "indexed" with file events (generation polled on /index
//     every 5 ms, EDITS runs, default 100); targets p50 <= 350 ms, p99 <= 600 ms;
//   - an unchanged full pass against "git status --porcelain -uall"; target at
//     most 1.5x;
//   - the sizes of index.db and its WAL, and the server's peak RSS.
#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "git/files.h"
#include "index/index_pass.h"
#include "runtime/permit_lock.h"
#include "sqlite/transaction.h"
#include "store/index_db.h"
#include "support/indexed_repo.h"
#include "support/server_process.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::capture;
using qm::bench::run;
using qm::bench::shell_quote;
using Clock = std::chrono::steady_clock;
using boost::beast::http::verb;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    t.push_back(ms_since(start));
  }
  return bench::percentile(t, 0.5);
}

// Every 16th path of the tree, copied into `dest` and committed.
std::size_t make_subset(const fs::path& kernel, const fs::path& dest) {
  const std::string list = fs::exists(kernel / ".git")
                               ? "git -C " + shell_quote(kernel.string()) + " ls-files"
                               : "cd " + shell_quote(kernel.string()) +
                                     " && find . -type f | sed 's|^\\./||' | LC_ALL=C sort";
  std::istringstream paths(capture(list + " | awk 'NR%16==1'"));
  fs::create_directories(dest);
  std::size_t n = 0;
  for (std::string p; std::getline(paths, p);) {
    fs::create_directories((dest / p).parent_path());
    fs::copy_file(kernel / p, dest / p, fs::copy_options::overwrite_existing);
    ++n;
  }
  const std::string git = "cd " + shell_quote(dest.string()) +
                          " && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git";
  // Debian's packaging ignores every top-level entry; nothing would be listed.
  run("cd " + shell_quote(dest.string()) + " && rm -f .gitignore");
  run(git + " init -q -b main && " + git + " add -A && " + git +
      " -c user.name=b -c user.email=b@b commit -q -m subset");
  return n;
}

double fts_floor_ms(const fs::path& repo, const fs::path& scratch) {
  const std::string listed = capture("git -C " + shell_quote(repo.string()) + " ls-files -z");
  std::vector<std::string> paths;
  for (std::size_t at = 0; at < listed.size();) {
    const auto end = listed.find('\0', at);
    paths.push_back(listed.substr(at, end - at));
    at = end + 1;
  }
  return median_ms(3, [&] {
    const fs::path db = scratch / ("fts-" + std::to_string(::getpid()) + ".db");
    qm::db::remove_database_files(db);
    auto pool = qm::db::open_index_db(db, false);
    auto conn = pool->get();
    const qm::os::Folder root(repo);
    qm::db::Transaction tx(*conn, qm::db::Transaction::Kind::Deferred);
    auto st = conn->prepare("INSERT INTO repo_file_fts (rowid, path, body) VALUES (?1, ?2, ?3)");
    std::int64_t id = 0;
    for (const std::string& p : paths) {
      auto content = qm::git::read_disk_content(root, p, 1 << 20);
      if (content.kind != qm::git::DiskContent::Kind::Text) continue;
      st.reset();
      st.bind_all(++id, p, content.text);
      st.run();
    }
    tx.commit();
  });
}

nlohmann::json index_state(bench::Client& client) {
  return nlohmann::json::parse(client.call(verb::get, "/api/r/subset/index").body);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: index_bench KERNEL_ROOT [EDITS]\n");
    return 2;
  }
  const fs::path kernel = fs::absolute(argv[1]);
  const int edits = argc > 2 ? std::atoi(argv[2]) : 100;
  const fs::path root =
      fs::temp_directory_path() / ("qm-index-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "code");
  const fs::path repo = root / "code/subset";
  const std::size_t files = make_subset(kernel, repo);
  fmt::print("subset: {} files\n", files);

  const std::string quoted = shell_quote(repo.string());
  run("cd " + quoted + " && git ls-files -z | xargs -0 cat >/dev/null");  // warm
  const double io_floor =
      median_ms(3, [&] { run("cd " + quoted + " && git ls-files -z | xargs -0 cat >/dev/null"); });
  const double fts_floor = fts_floor_ms(repo, root);

  double first_scan = 0;
  std::vector<double> edit_ms;
  long peak_kib = 0;
  std::uintmax_t db_bytes = 0, wal_bytes = 0;
  {
    bench::ServerProcess server(root, {{"VELDMARK_INDEX_ENABLED", "true"}});
    bench::Client client(server.port());
    const auto start = Clock::now();
    bench::add_and_wait_indexed(client, "subset", std::chrono::milliseconds(5));
    first_scan = ms_since(start);

    // One-line edits, each waiting for the generation it brings.
    std::string target;
    {
      std::istringstream listed(capture("git -C " + quoted + " ls-files '*.c' | head -1"));
      std::getline(listed, target);
    }
    std::int64_t generation = index_state(client)["generation"];
    for (int i = 0; i < edits; ++i) {
      const auto t0 = Clock::now();
      {
        std::ofstream out(repo / target, std::ios::app);
        out << "/* edit " << i << " */\n";
      }
      for (;;) {
        const std::int64_t g = index_state(client)["generation"];
        if (g > generation) {
          generation = g;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      edit_ms.push_back(ms_since(t0));
    }
    peak_kib = server.status_kib("VmHWM");
    std::error_code ec;
    db_bytes = fs::file_size(root / "data/index.db", ec);
    wal_bytes = fs::file_size(root / "data/index.db-wal", ec);
    if (ec) wal_bytes = 0;
  }

  // An unchanged full pass, in process, on an index the first pass filled.
  double pass_ms = 0, status_ms = 0;
  {
    run("cd " + quoted + " && GIT_CONFIG_GLOBAL=/dev/null git checkout -q -- .");
    const fs::path db = root / "pass.db";
    qm::db::IndexDb index_db(db, qm::db::open_index_db(db, false), false);
    qm::runtime::PermitLock permit;
    const qm::index::PassRepo pass_repo{1, "subset", repo};
    const qm::index::PassSettings settings;
    auto outcome =
        qm::index::run_index_pass(index_db, permit, pass_repo, settings, qm::fswatch::FullPass{});
    while (outcome.more_pending) {
      outcome = qm::index::run_index_pass(index_db, permit, pass_repo, settings,
                                          qm::index::ContentPass{false});
    }
    pass_ms = median_ms(5, [&] {
      qm::index::run_index_pass(index_db, permit, pass_repo, settings, qm::fswatch::FullPass{});
    });
    status_ms = median_ms(5, [&] { capture("cd " + quoted + " && git status --porcelain -uall"); });
  }

  fmt::print("I/O floor (cat of every file, warm): {:.0f} ms\n", io_floor);
  fmt::print("FTS floor (one transaction into a fresh table): {:.0f} ms\n", fts_floor);
  fmt::print("start to first_scan_done: {:.0f} ms = {:.2f}x the FTS floor (target <= 1.5x)\n",
             first_scan, first_scan / fts_floor);
  fmt::print(
      "edit to indexed over {} edits: p50 {:.0f} ms (target <= 350), p99 {:.0f} ms "
      "(target <= 600)\n",
      edit_ms.size(), bench::percentile(edit_ms, 0.5), bench::percentile(edit_ms, 0.99));
  fmt::print(
      "unchanged full pass: {:.0f} ms, git status --porcelain -uall: {:.0f} ms = {:.2f}x "
      "(target <= 1.5x)\n",
      pass_ms, status_ms, pass_ms / status_ms);
  fmt::print("index.db {:.1f} MiB, WAL {:.1f} MiB, server peak RSS {:.1f} MiB\n",
             static_cast<double>(db_bytes) / 1048576.0, static_cast<double>(wal_bytes) / 1048576.0,
             static_cast<double>(peak_kib) / 1024.0);
  fs::remove_all(root);
  return 0;
}
