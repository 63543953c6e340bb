// What SSH sources cost the rest of the server, against the test harness's own
// sshd on loopback and the real server binary:
//
//   1. GET /api/repos latency (wrk --latency, p99) while four reconnects each
//      copy a repository of about 50 MB from scratch, against the same server
//      idle.                                          (target: at most 2x)
//   2. Time from the server's start to its "listening on" line with three SSH
//      sources in its database (one of them a host that never answers)
//      against none: medians of --runs starts each.  (target: within 50 ms)
//
//   remote_sources_bench [--runs N, default 9] [--seconds S, default 5]
//
// Needs /usr/sbin/sshd and wrk; works in a temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/connection.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/bench_args.h"
#include "support/bench_http.h"
#include "support/git_fixture.h"
#include "support/server_child.h"
#include "support/sshd_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qm::bench::arg_int;
using qm::bench::median;

constexpr int kFiles = 500;
constexpr std::size_t kFileBytes = 100 << 10;  // 500 x 100 KiB: about 50 MB

void make_big_repository(const fs::path& dir, unsigned seed) {
  qm::testing::GitRepo repo(dir);
  std::mt19937_64 rng(seed);
  std::string bytes(kFileBytes, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + j, &v, 8);
    }
    fs::create_directories(dir / ("d" + std::to_string(i % 20)));
    std::ofstream(dir / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".bin"),
                  std::ios::binary)
        << bytes;
  }
  repo.commit_all("big");
}

// A main database at `db_path` with the given SSH sources (host, root) and, for
// each source, the active repositories named in `repos` (rel paths).
void make_database(const fs::path& db_path,
                   const std::vector<std::pair<std::string, std::string>>& sources,
                   const std::vector<std::string>& repos) {
  fs::create_directories(db_path.parent_path());
  auto conn = qm::sqlite::Connection::open(db_path);
  qm::store::main_conn_settings(conn);
  qm::store::schema::migrate(conn, 0, qm::store::schema::MIGRATIONS);
  std::int64_t id = 2;
  for (const auto& [host, root] : sources) {
    conn.execute(
        "INSERT INTO source (id, kind, label, ssh_host, root, status, stale, created_at)\n"
        "VALUES (?1, 'ssh', ?2, ?2, ?3, 'unknown', 1, '2026-01-01T00:00:00Z')",
        id, host, root);
    for (const std::string& rel : repos) {
      conn.execute(
          "INSERT INTO repo (slug, source_id, rel_path, display_name, active, created_at)\n"
          "VALUES (?1, ?2, ?3, ?3, 1, '2026-01-01T00:00:00Z')",
          rel + std::to_string(id), id, rel);
    }
    ++id;
  }
}

// wrk's p99 of GET `path` in milliseconds, or nothing when wrk failed.
std::optional<double> wrk_p99(std::uint16_t port, const std::string& path, int seconds) {
  const std::string cmd = "timeout " + std::to_string(seconds + 15) + " wrk -t2 -c8 -d" +
                          std::to_string(seconds) +
                          "s --latency http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (!out) return std::nullopt;
  std::string text;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  ::pclose(out);
  if (text.find("Non-2xx") != std::string::npos) return std::nullopt;
  const auto at = text.find(" 99%");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str() + at + 4, &end);
  const std::string unit(end, end + 2);
  if (unit == "us") return value / 1000;
  if (unit == "ms") return value;
  if (unit[0] == 's') return value * 1000;
  return std::nullopt;
}

// Milliseconds from the start of the server binary to its "listening on" line.
double time_to_listening(const fs::path& home, const fs::path& db_path) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(1);
  const std::string binary = qm::bench::server_binary().string();
  std::vector<std::string> env = {
      "HOME=" + (home / "home").string(),
      "PATH=" + std::string(std::getenv("PATH")),
      "VELDMARK_NATIVE=1",
      "VELDMARK_BIND=127.0.0.1:0",
      "VELDMARK_CODE_ROOT=" + (home / "code").string(),
      "VELDMARK_DB_PATH=" + db_path.string(),
      "VELDMARK_INDEX_DB_PATH=" + (db_path.parent_path() / "index.db").string(),
      "VELDMARK_REMOTE_CACHE_ROOT=" + (db_path.parent_path() / "remotes").string(),
      "VELDMARK_ARTIFACTS_DIR=" + (db_path.parent_path() / "artifacts").string(),
      "VELDMARK_STATIC_DIR=" + (home / "web").string(),
      "VELDMARK_LOG=info",
  };
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execle(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  double took = -1;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find("listening on http://") != std::string::npos) {
      took = qm::bench::ms(Clock::now() - start);
      break;
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(pipe_fds[0]);
  if (took < 0) {
    std::fprintf(stderr, "the server did not report listening:\n%s\n", text.c_str());
    std::exit(1);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qm::testing::sshd_installed()) {
    std::fprintf(stderr, "%s\n", qm::testing::kSshdMissing);
    return 1;
  }
  const int runs = arg_int(argc, argv, "--runs", 9);
  const int seconds = arg_int(argc, argv, "--seconds", 5);
  qm::testing::use_fixture_git_environment();
  qm::testing::SshdHarness harness;
  qm::testing::TempDir dir;

  // 1. The repository list while four sources copy their repositories.
  std::vector<std::pair<std::string, std::string>> sources;
  for (unsigned i = 0; i < 4; ++i) {
    const fs::path root = harness.scratch() / ("host" + std::to_string(i));
    make_big_repository(root / "big", i + 1);
    sources.emplace_back("qm-ok", root.string());
  }
  const fs::path server_root = dir / "server";
  make_database(server_root / "data/veld-mark.db", sources, {"big"});
  {
    qm::bench::ServerProcess server(server_root, {{"VELDMARK_INDEX_ENABLED", "false"}});
    const fs::path cache = server_root / "data/remotes";
    // The start-up refresh copies the four repositories first; wait for it.
    for (std::int64_t id = 2; id <= 5; ++id) {
      for (int i = 0;
           i < 6000 && !fs::exists(cache / ("source-" + std::to_string(id)) / "big/.git"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    const auto idle = wrk_p99(server.port(), "/api/repos", seconds);

    std::atomic<bool> done{false};
    std::atomic<int> syncs{0};
    std::vector<std::thread> reconnects;
    for (std::int64_t id = 2; id <= 5; ++id) {
      reconnects.emplace_back([&, id] {
        qm::testing::HttpConnection client(server.port(), qm::bench::kBenchLimits);
        const fs::path copy = cache / ("source-" + std::to_string(id)) / "big";
        while (!done) {
          // Without a copy the sync transfers the whole repository again.
          std::error_code ec;
          fs::remove_all(copy, ec);
          const auto reply =
              client.request("POST", "/api/sources/" + std::to_string(id) + "/reconnect");
          if (reply.status != 200) std::fprintf(stderr, "reconnect answered %d\n", reply.status);
          ++syncs;
        }
      });
    }
    // Let the four transfers begin before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto loaded = wrk_p99(server.port(), "/api/repos", seconds);
    done = true;
    for (auto& t : reconnects) t.join();
    if (!idle || !loaded) {
      std::fprintf(stderr, "wrk gave no latency figures\n");
      return 1;
    }
    std::printf(
        "GET /api/repos p99: idle %.2f ms, during four 50 MB syncs %.2f ms: %.2fx "
        "(target: at most 2x; %d syncs ran)\n",
        *idle, *loaded, *loaded / *idle, syncs.load());
  }

  // 2. Time to listening with three SSH sources, one of them mute.
  fs::create_directories(dir / "start/code");
  fs::create_directories(dir / "start/web");
  fs::create_directories(dir / "start/home");
  const fs::path none_db = dir / "start/none/veld-mark.db";
  const fs::path three_db = dir / "start/three/veld-mark.db";
  make_database(none_db, {}, {});
  make_database(three_db,
                {{"qm-mute", harness.remote_root().string()},
                 {"qm-ok", harness.remote_root().string()},
                 {"qm-ok", harness.remote_root().string()}},
                {});
  std::vector<double> none_ms, three_ms;
  for (int i = 0; i < runs; ++i) {
    none_ms.push_back(time_to_listening(dir / "start", none_db));
    three_ms.push_back(time_to_listening(dir / "start", three_db));
  }
  const double none = median(none_ms), three = median(three_ms);
  std::printf(
      "time to listening: no SSH source %.1f ms, three SSH sources %.1f ms: %+.1f ms "
      "(target: within 50 ms; medians of %d)\n",
      none, three, three - none, runs);
  return 0;
}
