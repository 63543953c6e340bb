// Times the supervisor. Usage: supervisor_bench [runs] [shell] (default 5 runs,
// /bin/bash), each run on fresh folders in /tmp and a free port; needs a
// display (xvfb-run -a dbus-run-session).
//
//   launch: the server started alone, from spawn to its first healthy reply,
//           against the app started as a process, from spawn to the "running"
//           line of its trace (the medians, and their difference);
//   page:   a bare GTK window with one web view (bare_window), from spawn to
//           the commit of the fixture front-end's page on a server already
//           up, against the app from spawn to its first "committed" page line
//           (the tab counts its page as loaded at the commit); the app's
//           median over the bare window's plus the server's, beside the goal
//           of at most 1.3; the runs alternate the three;
//   loop:   the longest main-loop callback of the supervisor while it starts
//           the server, monitors it every 0.2 s for 3 s, and stops it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/settings/app_settings.h"
#include "core/supervisor/beast_prober.h"
#include "core/supervisor/linux_processes.h"
#include "core/platform/paths.h"
#include "core/supervisor/server_controller.h"
#include "core/supervisor/login_shell_environment.h"
#include "core/platform/test_hooks.h"
#include "gtk/glib_executor.h"
#include "support/reserved_port.h"

namespace fs = std::filesystem;
using namespace qm::desktop;
using Clock = std::chrono::steady_clock;

namespace {

fs::path freshRoot() {
  char pattern[] = "/tmp/qm-supervisor-bench-XXXXXX";
  return ::mkdtemp(pattern);
}

// The server and the app are told their port before they bind it.
int freePort() { return qm::testing::port_held_for_process(); }

bool healthy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.1 200") && reply.find("\"ok\":true") != std::string::npos;
}

pid_t spawnWith(std::vector<std::string> args, const std::vector<std::string>& vars,
                const fs::path& log) {
  std::vector<std::string> storage = vars;
  std::vector<char*> envp;
  for (auto& v : storage) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void endProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The server on fresh folders, serving the fixture front-end; ends with the object.
struct RunningServer {
  fs::path root = freshRoot();
  int port = freePort();
  pid_t pid = -1;
  double startMs = 0;  // from spawn to the first healthy reply

  RunningServer();
  ~RunningServer() {
    endProcess(pid);
    fs::remove_all(root);
  }
};

RunningServer::RunningServer() {
  fs::create_directories(root / "data");
  const std::vector<std::string> vars = {
      "HOME=" + root.string(),
      "PATH=/usr/bin:/bin",
      "VELDMARK_NATIVE=1",
      "VELDMARK_BIND=127.0.0.1:" + std::to_string(port),
      "VELDMARK_CODE_ROOT=" + root.string(),
      "VELDMARK_DB_PATH=" + (root / "data/veld-mark.db").string(),
      "VELDMARK_INDEX_DB_PATH=" + (root / "data/index.db").string(),
      "VELDMARK_ARTIFACTS_DIR=" + (root / "data/artifacts").string(),
      "VELDMARK_STATIC_DIR=" QM_FIXTURE_FRONT_END,
      "VELDMARK_PARENT_PID=" + std::to_string(::getpid()),
  };
  const auto began = Clock::now();
  pid = spawnWith({QM_SERVER_BINARY}, vars, root / "server.log");
  while (!healthy(port)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  startMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// The window programs get the display and session bus they run under.
void passDisplay(std::vector<std::string>& vars) {
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"}) {
    if (const char* value = std::getenv(name)) vars.push_back(std::string(name) + "=" + value);
  }
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// From spawn to the first page committed in a bare window, on a server already up.
double bareWindowMs(const RunningServer& server) {
  const fs::path root = freshRoot();
  std::vector<std::string> vars = {
      "HOME=" + root.string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "share").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "PATH=/usr/bin:/bin",
  };
  passDisplay(vars);
  const fs::path out = root / "committed";
  const std::string url = "http://localhost:" + std::to_string(server.port) + "/";
  std::vector<std::string> args = {QM_BARE_WINDOW_BINARY, url, out.string()};
  const double began = wallSeconds();
  const pid_t pid = spawnWith(args, vars, root / "bare.log");
  double at = 0;
  int status = 0;
  while (at == 0) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::ifstream in(out);
      in >> at;
      if (at == 0) {
        std::fprintf(stderr, "bare_window failed; see %s\n", (root / "bare.log").c_str());
        std::exit(1);
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  fs::remove_all(root);
  return (at - began) * 1000;
}

// Seconds since 1970 of the trace's first line holding `part`, 0 while there is none.
double tracedAt(const fs::path& trace, std::string_view part) {
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) return std::atof(line.c_str());
  }
  return 0;
}

struct AppLaunch {
  double runningMs = 0;  // spawn to the phase running
  double pageMs = 0;     // spawn to the first page committed
};

AppLaunch appLaunch(const std::string& loginShell) {
  const fs::path root = freshRoot();
  const int port = freePort();
  std::vector<std::string> vars = {
      "HOME=" + (root / "home").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "share").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "PATH=/usr/bin:/bin",
      "SHELL=" + loginShell,
      "VELDMARK_APP_DATA=" + (root / "run").string(),
      "VELDMARK_APP_TRACE=1",
      "VELDMARK_APP_PORT=" + std::to_string(port),
      "VELDMARK_STATIC_DIR=" QM_FIXTURE_FRONT_END,
  };
  passDisplay(vars);
  fs::create_directories(root / "home");
  const fs::path trace = root / "run/supervisor-trace.log";
  const double began = wallSeconds();
  const pid_t pid = spawnWith({QM_APP_BINARY}, vars, root / "app.log");
  double committed = 0;
  while ((committed = tracedAt(trace, "\tpage\tcommitted ")) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double running = tracedAt(trace, "\tphase\trunning\t");
  endProcess(pid);
  fs::remove_all(root);
  return {(running - began) * 1000, (committed - began) * 1000};
}

// Runs every job of the executor it wraps and keeps the longest one.
class TimingExecutor final : public Executor {
 public:
  explicit TimingExecutor(std::shared_ptr<Executor> inner) : inner_(std::move(inner)) {}
  void post(Job job) override { inner_->post(timed(std::move(job))); }
  TimerHandle postAfter(std::chrono::nanoseconds delay, Job job) override {
    return inner_->postAfter(delay, timed(std::move(job)));
  }
  SteadyTime now() const override { return inner_->now(); }
  double takeLongestMs() { return static_cast<double>(longestNs_.exchange(0)) / 1e6; }

 private:
  Job timed(Job job) {
    return [this, job = std::move(job)]() mutable {
      const auto began = Clock::now();
      job();
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
      for (auto seen = longestNs_.load();
           ns > seen && !longestNs_.compare_exchange_weak(seen, ns);) {
      }
    };
  }
  std::shared_ptr<Executor> inner_;
  std::atomic<std::int64_t> longestNs_{0};
};

template <class F>
void runUntil(F done) {
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done()) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

void loopCallbacks(const std::string& loginShellProgram) {
  const fs::path root = freshRoot();
  fs::create_directories(root / "home");
  const EnvironmentSnapshot env(EnvironmentSnapshot::Map{
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_DATA_HOME", (root / "share").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"XDG_STATE_HOME", (root / "state").string()},
      {"PATH", "/usr/bin:/bin"},
      {"SHELL", loginShellProgram},
      {"VELDMARK_APP_DATA", (root / "run").string()},
      {"VELDMARK_APP_HEALTH_INTERVAL", "0.2"},
      {"VELDMARK_SERVER_BINARY", QM_SERVER_BINARY},
      {"VELDMARK_STATIC_DIR", (root / "web").string()},
  });
  const TestHooks hooks(env);
  const Paths paths(env, hooks, QM_APP_BINARY);
  auto timing = std::make_shared<TimingExecutor>(GlibExecutor::create());
  AppSettings settings(paths, hooks, timing);
  settings.port.set(freePort());
  LoginShellEnvironment loginShell(env, paths.home());
  ServerController::Setup s;
  s.executor = timing;
  s.paths = &paths;
  s.hooks = &hooks;
  s.settings = &settings;
  s.inherited = env;
  s.ownPid = ::getpid();
  s.prober = std::make_shared<BeastProber>();
  s.launcher = std::make_shared<PosixLauncher>();
  s.inspector = std::make_shared<ProcInspector>();
  s.resolveLoginShell = ServerController::loginShellResolver(loginShell);
  s.moveFormerData = [] { return std::optional<RenameMigration::StillRunning>(); };
  auto controller = ServerController::create(std::move(s));

  timing->takeLongestMs();
  controller->start();
  runUntil([&] { return controller->phase().kind == ServerPhase::Kind::running; });
  const double start = timing->takeLongestMs();
  const auto until = Clock::now() + std::chrono::seconds(3);
  runUntil([&] { return Clock::now() >= until; });
  const double monitor = timing->takeLongestMs();
  auto stopping = spawn(std::shared_ptr<Executor>(timing), controller->stop());
  runUntil([&] { return stopping.done(); });
  const double stop = timing->takeLongestMs();
  std::printf("loop: longest main-loop callback  start %.2f ms  monitor %.2f ms  stop %.2f ms\n",
              start, monitor, stop);
  controller.reset();
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string loginShell = argc > 2 ? argv[2] : "/bin/bash";
  std::vector<double> alone, bare, running, page;
  for (int i = 0; i < runs; ++i) {
    {
      const RunningServer server;
      alone.push_back(server.startMs);
      bare.push_back(bareWindowMs(server));
    }
    const AppLaunch launch = appLaunch(loginShell);
    running.push_back(launch.runningMs);
    page.push_back(launch.pageMs);
  }
  const double a = median(alone), r = median(running);
  std::printf(
      "launch: server alone to healthy  median %.1f ms; app (SHELL=%s) to running  "
      "median %.1f ms; difference %.1f ms (%d runs each)\n",
      a, loginShell.c_str(), r, r - a, runs);
  const double b = median(bare), p = median(page);
  std::printf(
      "page:   bare window to first page committed  median %.1f ms (%.1f-%.1f); "
      "app to first page committed  median %.1f ms (%.1f-%.1f); "
      "app / (bare window + server alone) %.2fx (goal <= 1.30x)\n",
      b, *std::min_element(bare.begin(), bare.end()), *std::max_element(bare.begin(), bare.end()),
      p, *std::min_element(page.begin(), page.end()), *std::max_element(page.begin(), page.end()),
      p / (b + a));
  loopCallbacks(loginShell);
  return 0;
}
