// The watch layer of the real server binary with 50 small repositories:
//
//   1. start: from the server's start to every repository "ready" in the
//      health reply (target: within 2 s), and the time the listener took;
//   2. idle CPU over --idle-seconds (default 60) with nothing changing, once
//      every repository's first index pass has read all its files, with
//      file events on and off, at the default 400 ms poll period (targets: at
//      most 0.5 % and 3 % of one core), read from the process's own counters;
//   3. a commit to the "changed" frame a page gets on /ws (p50, p99 over
//      --commits commits spread over the repositories), with file events on
//      and off, and git's own time for the commit beside it, since the clock
//      starts when the commit command starts.
//
//   watch_bench [--repos N] [--idle-seconds S] [--commits N]
//
// Everything runs in a temporary folder; the server gets a clean environment
// with that folder as its home.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/connection.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/bench_args.h"
#include "support/http_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using qm::bench::arg_int;
using qm::bench::ms;
using qm::bench::percentile;

const std::string kGitEnv =
    "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b "
    "GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b ";

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder with `n` one-commit repositories r00..r(n-1) under code/ and a
// database that lists them all as active.
struct Home {
  fs::path dir;
  explicit Home(int n) {
    char tmpl[] = "/tmp/qm-watch-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::exit(1);
    dir = tmpl;
    fs::create_directories(dir / "code");
    fs::create_directories(dir / "web");
    std::ofstream(dir / "web/index.html") << "<html></html>";
    fs::create_directories(dir / "data");
    auto conn = qm::sqlite::Connection::open(dir / "data/veld-mark.db");
    qm::store::main_conn_settings(conn);
    qm::store::schema::migrate(conn, 0, qm::store::schema::MIGRATIONS);
    for (int i = 0; i < n; ++i) {
      const std::string name = slug(i);
      const fs::path repo = dir / "code" / name;
      sh(kGitEnv + "git init -q -b main " + repo.string() + " && cd " + repo.string() +
         " && echo x > a.txt && git add a.txt && " + kGitEnv + "git commit -qm first");
      conn.execute(
          "INSERT INTO repo (slug, source_id, rel_path, display_name, active, created_at) "
          "VALUES (?1, 1, ?1, ?1, 1, '2026-01-01T00:00:00Z')",
          name);
    }
  }
  ~Home() { fs::remove_all(dir); }
  static std::string slug(int i) { return (i < 10 ? "r0" : "r") + std::to_string(i); }
};

class Server {
 public:
  Server(const Home& home, bool fs_events) : log_(home.dir / "server.log") {
    std::vector<std::string> env = {
        "HOME=" + home.dir.string(),
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "VELDMARK_NATIVE=1",
        "VELDMARK_BIND=127.0.0.1:0",
        "VELDMARK_CODE_ROOT=" + (home.dir / "code").string(),
        "VELDMARK_DB_PATH=" + (home.dir / "data/veld-mark.db").string(),
        "VELDMARK_INDEX_DB_PATH=" + (home.dir / "data/index.db").string(),
        "VELDMARK_ARTIFACTS_DIR=" + (home.dir / "data/artifacts").string(),
        "VELDMARK_REMOTE_CACHE_ROOT=" + (home.dir / "data/remotes").string(),
        "VELDMARK_STATIC_DIR=" + (home.dir / "web").string(),
        std::string("VELDMARK_FS_EVENTS=") + (fs_events ? "1" : "0"),
        "GIT_CONFIG_GLOBAL=/dev/null",
        "GIT_CONFIG_NOSYSTEM=1",
    };
    started_ = Clock::now();
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out, 1), ::dup2(out, 2);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(QM_SERVER_BINARY), nullptr};
      ::execve(QM_SERVER_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(out);
    const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)\n");
    for (;;) {
      std::smatch m;
      const std::string text = read_file(log_);
      if (std::regex_search(text, m, listening)) {
        port_ = static_cast<unsigned short>(std::stoul(m[1]));
        listening_after_ = Clock::now() - started_;
        break;
      }
      if (Clock::now() - started_ > std::chrono::seconds(30)) {
        std::fprintf(stderr, "the server did not start:\n%s\n", text.c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  unsigned short port() const { return port_; }
  Clock::time_point started() const { return started_; }
  Clock::duration listening_after() const { return listening_after_; }

  // User plus system CPU time of the process, in clock ticks.
  long cpu_ticks() const {
    const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

  // The body of the reply ("" when there is none, as while the server starts).
  std::string get(const std::string& target) const {
    try {
      return qm::testing::http_call(port_, "GET", target).body;
    } catch (const std::exception&) {
      return {};
    }
  }

  // Repositories whose first index pass has read every file.
  int indexed_count(int repos) const {
    int n = 0;
    for (int i = 0; i < repos; ++i) {
      auto index = nlohmann::json::parse(get("/api/r/" + Home::slug(i) + "/index"), nullptr, false);
      if (!index.is_object()) continue;
      n += index.value("first_scan_done", false) &&
           index.value("files_indexed", -1) == index.value("files_total", -2);
    }
    return n;
  }

  int ready_count() const {
    auto health = nlohmann::json::parse(get("/api/health"), nullptr, false);
    int n = 0;
    if (!health.is_object()) return 0;
    for (const auto& e : health["repo_states"]) n += e.value("state", "") == "ready";
    return n;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  Clock::time_point started_;
  Clock::duration listening_after_{};
};

// A page on /ws that notes the arrival of every "changed" frame by slug.
class Page {
 public:
  explicit Page(unsigned short port) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    ws_.handshake("localhost", "/ws");
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Page() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    reader_.join();
  }
  // The arrival of the next "changed" frame for `slug`, at most 5 s.
  std::optional<Clock::time_point> next_changed(const std::string& slug) {
    std::unique_lock lock(mu_);
    const bool got = cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::any_of(seen_.begin(), seen_.end(), [&](auto& s) { return s.first == slug; });
    });
    if (!got) return std::nullopt;
    auto it = std::find_if(seen_.begin(), seen_.end(), [&](auto& s) { return s.first == slug; });
    const auto at = it->second;
    seen_.clear();
    return at;
  }

 private:
  void read_loop() {
    for (;;) {
      beast::flat_buffer buf;
      boost::system::error_code ec;
      ws_.read(buf, ec);
      if (ec) return;
      const auto now = Clock::now();
      auto frame = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (!frame.is_object() || frame.value("type", "") != "changed") continue;
      std::lock_guard lock(mu_);
      seen_.emplace_back(frame.value("slug", ""), now);
      cv_.notify_all();
    }
  }

  asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, Clock::time_point>> seen_;
};

void run(const Home& home, int repos, bool fs_events, int idle_seconds, int commits) {
  std::printf("\n== file events %s ==\n", fs_events ? "on" : "off");
  Server server(home, fs_events);
  Clock::time_point all_ready;
  for (;;) {
    if (server.ready_count() == repos) {
      all_ready = Clock::now();
      break;
    }
    if (Clock::now() - server.started() > std::chrono::seconds(60)) {
      std::printf("not all ready after 60 s\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("start: listening after %.0f ms, all %d ready after %.0f ms (target 2000 ms)\n",
              ms(server.listening_after()), repos, ms(all_ready - server.started()));

  // Idle begins once the start-up work is over: every repository indexed
  // whole, then a little more for the openings' last work.
  while (server.indexed_count(repos) < repos) {
    if (Clock::now() - server.started() > std::chrono::seconds(120)) {
      std::printf("not all indexed after 120 s\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long ticks_before = server.cpu_ticks();
  const auto idle_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu_s = static_cast<double>(server.cpu_ticks() - ticks_before) /
                       static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double wall_s = std::chrono::duration<double>(Clock::now() - idle_from).count();
  std::printf("idle CPU over %.0f s: %.3f %% of one core (target %s)\n", wall_s,
              100.0 * cpu_s / wall_s, fs_events ? "0.5 %" : "3 %");

  Page page(server.port());
  std::vector<double> delays, git_ms;
  int missed = 0;
  for (int i = 0; i < commits; ++i) {
    const fs::path repo = home.dir / "code" / Home::slug(i % repos);
    const std::string command = "cd " + repo.string() + " && " + kGitEnv +
                                "git commit -q --allow-empty -m c" + std::to_string(i);
    const auto t0 = Clock::now();
    sh(command);
    git_ms.push_back(ms(Clock::now() - t0));
    const auto arrived = page.next_changed(Home::slug(i % repos));
    if (!arrived) {
      ++missed;
      continue;
    }
    delays.push_back(ms(*arrived - t0));
  }
  std::printf(
      "commit to \"changed\": p50 %.1f ms, p99 %.1f ms over %zu commits (%d without a "
      "frame); git commit itself p50 %.1f ms\n",
      percentile(delays, 0.5), percentile(delays, 0.99), delays.size(), missed,
      percentile(git_ms, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  // Each figure shows as soon as it is known; a run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int repos = arg_int(argc, argv, "--repos", 50);
  const int idle_seconds = arg_int(argc, argv, "--idle-seconds", 60);
  const int commits = arg_int(argc, argv, "--commits", 100);
  Home home(repos);
  run(home, repos, true, idle_seconds, commits);
  run(home, repos, false, idle_seconds, commits);
  return 0;
}
