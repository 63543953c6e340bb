// Times the supervisor. Usage: supervisor_bench [runs] [shell] (default 5 runs,
// /bin/bash), each run on fresh folders in /tmp and a free port.
//
//   launch: the server started alone, from spawn to its first healthy reply,
//           against the app started as a process, from spawn to the "running"
//           line of its trace (the medians, and their difference);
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
#include <thread>
#include <vector>

#include "core/app_settings.h"
#include "core/beast_prober.h"
#include "core/linux_processes.h"
#include "core/paths.h"
#include "core/server_controller.h"
#include "core/shell_environment.h"
#include "core/test_hooks.h"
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

pid_t spawnWith(const std::string& program, const std::vector<std::string>& vars,
                const fs::path& log) {
  std::vector<std::string> storage = vars;
  std::vector<char*> envp;
  for (auto& v : storage) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string p = program;
  char* argv[] = {p.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ::posix_spawn(&pid, p.c_str(), &actions, nullptr, argv, envp.data());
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

double serverAloneMs() {
  const fs::path root = freshRoot();
  const int port = freePort();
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
      "VELDMARK_STATIC_DIR=" + (root / "web").string(),
      "VELDMARK_PARENT_PID=" + std::to_string(::getpid()),
  };
  const auto began = Clock::now();
  const pid_t pid = spawnWith(QM_SERVER_BINARY, vars, root / "server.log");
  while (!healthy(port)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  endProcess(pid);
  fs::remove_all(root);
  return ms;
}

// Seconds since 1970 of the trace's first "running" line, 0 while there is none.
double runningAt(const fs::path& trace) {
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\tphase\trunning\t") != std::string::npos) return std::atof(line.c_str());
  }
  return 0;
}

double appMs(const std::string& shell) {
  const fs::path root = freshRoot();
  const int port = freePort();
  const std::vector<std::string> vars = {
      "HOME=" + (root / "home").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "share").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "PATH=/usr/bin:/bin",
      "SHELL=" + shell,
      "VELDMARK_APP_DATA=" + (root / "run").string(),
      "VELDMARK_APP_TRACE=1",
      "VELDMARK_APP_PORT=" + std::to_string(port),
      "VELDMARK_STATIC_DIR=" + (root / "web").string(),
  };
  fs::create_directories(root / "home");
  const double began =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const pid_t pid = spawnWith(QM_APP_BINARY, vars, root / "app.log");
  double at = 0;
  while ((at = runningAt(root / "run/supervisor-trace.log")) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  endProcess(pid);
  fs::remove_all(root);
  return (at - began) * 1000;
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
  double takeLongestMs() { return longestNs_.exchange(0) / 1e6; }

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

void loopCallbacks(const std::string& shellProgram) {
  const fs::path root = freshRoot();
  fs::create_directories(root / "home");
  const EnvironmentSnapshot env(EnvironmentSnapshot::Map{
      {"HOME", (root / "home").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_DATA_HOME", (root / "share").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"XDG_STATE_HOME", (root / "state").string()},
      {"PATH", "/usr/bin:/bin"},
      {"SHELL", shellProgram},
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
  ShellEnvironment shell(env, paths.home());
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
  s.resolveShell = ServerController::shellResolver(shell);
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
  const std::string shell = argc > 2 ? argv[2] : "/bin/bash";
  std::vector<double> alone, app;
  for (int i = 0; i < runs; ++i) {
    alone.push_back(serverAloneMs());
    app.push_back(appMs(shell));
  }
  const double a = median(alone), b = median(app);
  std::printf(
      "launch: server alone to healthy  median %.1f ms; app (SHELL=%s) to running  "
      "median %.1f ms; difference %.1f ms (%d runs each)\n",
      a, shell.c_str(), b, b - a, runs);
  loopCallbacks(shell);
  return 0;
}
