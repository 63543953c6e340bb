// The code index on a whole source tree: a copy of ROOT (a git checkout, in
// "git ls-files" order, or a plain unpacked tree), or without ROOT the
// synthetic C tree of support/c_tree.h (about 4,800 files, 45 MiB, the size of
// git's own repository), committed once.
//
//   index_bench [ROOT] [EDITS]   (EDITS 0: no edit rows)
//
// Measured, warm, on a machine others may be using (ratios come from one run):
//   - add to the end of the first fill of a fresh real server (add over HTTP,
//     the end heard as the "indexed" event of the pass that read the last
//     file; best of three, alternated with the rows below), with the time of
//     each pass's event beside the in-process passes, against the I/O floor
//     ("git ls-files -z | xargs -0 cat") and the bare table: the same texts
//     written into a fresh contentless trigram full-text table in one
//     transaction; goal at most 1.1x;
//   - the size of index.db against that bare table's file (goal at most 1.2x)
//     and the size of its log after the pass (goal: truncated);
//   - the server's resident memory idle before the repository was added and
//     idle after its first pass (goal: within 32 MiB, the pass having let go of
//     its SQLite page cache);
//   - one-line edit to "indexed" with file events (generation polled on /index
//     every 5 ms, EDITS runs, default 100); targets p50 <= 350 ms, p99 <= 600 ms;
//   - an unchanged full pass against "git status --porcelain -uall"; target at
//     most 1.5x.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
#include "sqlite/pool.h"
#include "sqlite/transaction.h"
#include "store/index_db.h"
#include "store/settings.h"
#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/c_tree.h"
#include "support/indexed_events.h"
#include "support/indexed_repo.h"
#include "support/server_child.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::capture;
using qm::bench::run;
using qm::bench::shell_quote;
using Clock = std::chrono::steady_clock;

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
  return qm::bench::percentile(t, 0.5);
}

// Every path of the tree, copied into `dest` and committed.
std::size_t copy_tree(const fs::path& tree, const fs::path& dest) {
  const std::string list = fs::exists(tree / ".git")
                               ? "git -C " + shell_quote(tree.string()) + " ls-files"
                               : "cd " + shell_quote(tree.string()) +
                                     " && find . -type f | sed 's|^\\./||' | LC_ALL=C sort";
  std::istringstream paths(capture(list));
  fs::create_directories(dest);
  std::size_t n = 0;
  for (std::string p; std::getline(paths, p);) {
    fs::create_directories((dest / p).parent_path());
    fs::copy_file(tree / p, dest / p, fs::copy_options::overwrite_existing);
    ++n;
  }
  const std::string git = "cd " + shell_quote(dest.string()) +
                          " && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git";
  // Debian's packaging ignores every top-level entry; nothing would be listed.
  run("cd " + shell_quote(dest.string()) + " && rm -f .gitignore");
  run(git + " init -q -b main && " + git + " add -A && " + git +
      " -c user.name=b -c user.email=b@b commit -q -m tree");
  return n;
}

std::uintmax_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

struct BareTable {
  double ms = 0;
  std::uintmax_t bytes = 0;  // the database file after a checkpoint
};

// The same texts the index keeps (text files within the index's size limit)
// into a bare contentless trigram table, one transaction, on the index
// database's connection settings.
BareTable bare_once(const fs::path& repo, const fs::path& scratch) {
  const std::string listed = capture("git -C " + shell_quote(repo.string()) + " ls-files -z");
  std::vector<std::string> paths;
  for (std::size_t at = 0; at < listed.size();) {
    const auto end = listed.find('\0', at);
    paths.push_back(listed.substr(at, end - at));
    at = end + 1;
  }
  BareTable out;
  const fs::path db = scratch / ("bare-" + std::to_string(::getpid()) + ".db");
  qm::store::remove_database_files(db);
  const auto start = Clock::now();
  {
    qm::sqlite::Pool pool(db, qm::store::index_conn_settings, qm::sqlite::PoolOptions{.max_size = 1});
    auto conn = pool.get();
    conn->exec(
        "CREATE VIRTUAL TABLE bare USING fts5(path, body, content='', tokenize=\"trigram\")");
    const qm::os::Folder root(repo);
    qm::sqlite::Transaction tx(*conn, qm::sqlite::Transaction::Kind::Deferred);
    auto st = conn->prepare("INSERT INTO bare (rowid, path, body) VALUES (?1, ?2, ?3)");
    std::int64_t id = 0;
    for (const std::string& p : paths) {
      auto content = qm::git::read_disk_content(root, p, 1 << 20);
      if (content.kind != qm::git::DiskContent::Kind::Text) continue;
      st.reset();
      st.bind_all(++id, p, content.text);
      st.run();
    }
    tx.commit();
    conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  out.ms = ms_since(start);
  out.bytes = size_or_zero(db);
  qm::store::remove_database_files(db);
  return out;
}

// The server's own passes over a fresh index file, in process, without the
// indexer task's waits between them; `passes` gets each pass's milliseconds.
double fill_once(const fs::path& repo, const fs::path& db, std::vector<double>* passes = nullptr) {
  qm::store::remove_database_files(db);
  const auto start = Clock::now();
  qm::store::IndexDb index_db(db, qm::store::open_index_db(db, false), false);
  qm::runtime::PermitLock permit;
  const qm::index::PassRepo pass_repo{1, "subset", repo};
  qm::index::PassSettings settings;
  settings.budget_bytes = UINT64_MAX;
  auto pass_start = Clock::now();
  auto outcome =
      qm::index::run_index_pass(index_db, permit, pass_repo, settings, qm::fswatch::FullPass{});
  if (passes) passes->push_back(ms_since(pass_start));
  while (outcome.more_pending) {
    pass_start = Clock::now();
    outcome = qm::index::run_index_pass(index_db, permit, pass_repo, settings,
                                        qm::index::ContentPass{false});
    if (passes) passes->push_back(ms_since(pass_start));
  }
  return ms_since(start);
}

nlohmann::json index_state(qm::testing::HttpConnection& client) {
  return nlohmann::json::parse(client.request("GET", "/api/r/subset/index").body);
}

}  // namespace

int main(int argc, char** argv) {
  const bool named = argc > 1 && argv[1][0] != '\0';
  const int edits = argc > 2 ? std::atoi(argv[2]) : 100;
  const fs::path root = fs::temp_directory_path() / ("qm-index-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "code");
  const fs::path repo = root / "code/subset";
  if (named) {
    fmt::print("tree: {} files of {}\n", copy_tree(fs::absolute(argv[1]), repo), argv[1]);
  } else {
    qm::bench::make_c_tree(repo);
    fmt::print("tree: the synthetic C tree\n");
  }
  const std::string quoted = shell_quote(repo.string());
  fmt::print("{}", capture("cd " + quoted +
                           " && git ls-files -z | xargs -0 cat | wc -c | "
                           "awk '{printf \"%d MiB of text\\n\", $1 / 1048576}'"));
  std::fflush(stdout);

  run("cd " + quoted + " && git ls-files -z | xargs -0 cat >/dev/null");  // warm
  const double io_floor =
      median_ms(3, [&] { run("cd " + quoted + " && git ls-files -z | xargs -0 cat >/dev/null"); });
  // Alternated, best of three each: the machine is shared. Each round fills a
  // fresh bare table, a fresh index in process and a fresh server's index.
  BareTable bare{1e300, 0};
  double fill_ms = 1e300;
  std::vector<double> fill_passes;
  double first_scan = 1e300;
  std::vector<double> server_events;  // of the best server run: ms from the add to each "indexed"
  double add_reply_ms = 0;
  bool events_missed = false;
  std::vector<double> edit_ms;
  long peak_kib = 0;
  long idle_before_kib = 0, idle_after_kib = 0;
  std::uintmax_t db_bytes = 0, wal_bytes = 0;
  const int rounds = 3;
  for (int i = 0; i < rounds; ++i) {
    const BareTable b = bare_once(repo, root);
    bare.bytes = b.bytes;
    bare.ms = std::min(bare.ms, b.ms);
    std::vector<double> passes;
    const double f = fill_once(repo, root / "pass.db", &passes);
    if (f < fill_ms) {
      fill_ms = f;
      fill_passes = passes;
    }

    // Through the server: a fresh one on fresh databases; the pass's end is
    // the "indexed" event that reports every file read (the status route is
    // asked only when events were lost).
    fs::remove_all(root / "data");
    qm::bench::ServerProcess server(
        root, {{"VELDMARK_INDEX_ENABLED", "true"}, {"VELDMARK_INDEX_BUDGET_MIB", "1000000"}});
    qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
    client.request("GET", "/api/health");
    const bool last = i == rounds - 1;
    if (last) idle_before_kib = server.status_kib("VmRSS");
    qm::bench::IndexedEvents events(server.port(), "subset");
    const auto start = Clock::now();
    const auto added =
        client.request("POST", "/api/repos", nlohmann::json{{"rel_path", "subset"}}.dump());
    if (added.status != 200) throw std::runtime_error("add failed: " + added.body);
    const double replied = ms_since(start);
    const auto done = events.wait_all_indexed(std::chrono::seconds(600));
    if (!done) {
      events_missed = true;
      qm::bench::wait_indexed(client, "subset", std::chrono::milliseconds(5));
    }
    const double took =
        done ? std::chrono::duration<double, std::milli>(done->at - start).count() : ms_since(start);
    if (took < first_scan) {
      first_scan = took;
      add_reply_ms = replied;
      server_events.clear();
      for (const auto& e : events.events()) {
        server_events.push_back(std::chrono::duration<double, std::milli>(e.at - start).count());
      }
    }
    if (!last) continue;

    // The pass that set first_scan_done still checkpoints and trims after its
    // state is visible: settle for a moment (a benchmark may wait).
    for (int k = 0; k < 10; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      idle_after_kib = server.status_kib("VmRSS");
    }
    db_bytes = size_or_zero(root / "data/index.db");
    wal_bytes = size_or_zero(root / "data/index.db-wal");
    peak_kib = server.status_kib("VmHWM");

    // One-line edits, each waiting for the generation it brings.
    std::string target;
    {
      std::istringstream listed(capture("git -C " + quoted + " ls-files '*.c' | head -1"));
      std::getline(listed, target);
    }
    std::int64_t generation = index_state(client)["generation"];
    for (int k = 0; k < edits; ++k) {
      const auto t0 = Clock::now();
      {
        std::ofstream out(repo / target, std::ios::app);
        out << "/* edit " << k << " */\n";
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
  }

  // An unchanged full pass, in process, on an index the first pass filled.
  double pass_ms = 0, status_ms = 0;
  {
    run("cd " + quoted + " && GIT_CONFIG_GLOBAL=/dev/null git checkout -q -- .");
    const fs::path db = root / "pass.db";
    fill_once(repo, db);
    qm::store::IndexDb index_db(db, qm::store::open_index_db(db, false), false);
    qm::runtime::PermitLock permit;
    const qm::index::PassRepo pass_repo{1, "subset", repo};
    const qm::index::PassSettings settings;
    pass_ms = median_ms(5, [&] {
      qm::index::run_index_pass(index_db, permit, pass_repo, settings, qm::fswatch::FullPass{});
    });
    status_ms = median_ms(5, [&] { capture("cd " + quoted + " && git status --porcelain -uall"); });
  }

  fmt::print("I/O floor (cat of every file, warm): {:.0f} ms\n", io_floor);
  fmt::print("indexing through the server: add to the \"indexed\" event of the last pass, "
             "best of {} fresh servers {:.0f} ms, bare table in one transaction best {:.0f} ms = "
             "{:.2f}x (goal <= 1.1x){}\n",
             rounds, first_scan, bare.ms, first_scan / bare.ms,
             events_missed ? " (events lost in a run: that run polled /index)" : "");
  fmt::print("the same passes in process, without the indexer task's waits (best of three, "
             "alternated with the bare table): {:.0f} ms = {:.2f}x the bare table\n",
             fill_ms, fill_ms / bare.ms);
  {
    // Where the server's time goes, beside the in-process passes.
    std::string line = fmt::format("  server: add replied at {:.0f} ms; \"indexed\" at", add_reply_ms);
    for (double at : server_events) line += fmt::format(" {:.0f}", at);
    line += " ms\n  in process, each pass:";
    for (double p : fill_passes) line += fmt::format(" {:.0f}", p);
    fmt::print("{} ms\n", line);
  }
  const auto mib = [](std::uintmax_t bytes) { return static_cast<double>(bytes) / 1048576.0; };
  fmt::print("index.db {:.1f} MiB, bare table {:.1f} MiB = {:.2f}x (goal <= 1.2x); "
             "its log after the pass {:.1f} MiB (goal: truncated, 0)\n",
             mib(db_bytes), mib(bare.bytes),
             static_cast<double>(db_bytes) / static_cast<double>(bare.bytes), mib(wal_bytes));
  fmt::print("server idle: {:.1f} MiB before, {:.1f} MiB after the first pass = +{:.1f} MiB "
             "(goal <= +32 MiB); peak {:.1f} MiB\n",
             static_cast<double>(idle_before_kib) / 1024.0,
             static_cast<double>(idle_after_kib) / 1024.0,
             static_cast<double>(idle_after_kib - idle_before_kib) / 1024.0,
             static_cast<double>(peak_kib) / 1024.0);
  fmt::print(
      "edit to indexed over {} edits: p50 {:.0f} ms (target <= 350), p99 {:.0f} ms "
      "(target <= 600)\n",
      edit_ms.size(), qm::bench::percentile(edit_ms, 0.5), qm::bench::percentile(edit_ms, 0.99));
  fmt::print(
      "unchanged full pass: {:.0f} ms, git status --porcelain -uall: {:.0f} ms = {:.2f}x "
      "(target <= 1.5x)\n",
      pass_ms, status_ms, pass_ms / status_ms);
  fs::remove_all(root);
  return 0;
}
