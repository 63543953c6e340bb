// The quillmere program as a process: an isolated run with an earlier
// identity's layout, the server it starts and supervises, and its end by a
// signal or by SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "support/free_port.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/core/support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using qm::testing::eventually;

pid_t start(const std::vector<std::string>& env) {
  std::vector<std::string> storage = env;
  std::vector<char*> envp;
  for (auto& e : storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = QM_APP_BINARY;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

int freePort() {
  qm::testing::ClosedPort held;  // released when this returns, for the app to use
  return held.port();
}

// An isolated run of the app: its data, settings, web folder and port.
struct AppRun {
  testing::HomeFixture home;
  fs::path data = home.dir / "run";
  int port = freePort();
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : home.vars()) out.push_back(k + "=" + v);
    out.push_back("VELDMARK_APP_DATA=" + data.string());
    out.push_back("VELDMARK_APP_TRACE=1");
    out.push_back("VELDMARK_APP_PORT=" + std::to_string(port));
    out.push_back("VELDMARK_STATIC_DIR=" + (home.dir / "web").string());
    out.push_back("SHELL=/bin/true");
    out.push_back("PATH=/usr/bin:/bin");
    return out;
  }
  std::string trace() const { return qm::testing::read_file(data / "supervisor-trace.log"); }
  std::string serverLog() const { return qm::testing::read_file(data / "logs/server.log"); }
};

// The quillmere-server children of `parent`.
std::vector<pid_t> serversOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    std::error_code ec;
    const auto exe = fs::read_symlink(e.path() / "exe", ec).filename().string();
    if (ppid == parent && exe == "quillmere-server") out.push_back(std::stoi(name));
  }
  return out;
}

// Waits until the app reports its server running and returns the server's id.
pid_t runningServer(const AppRun& run, pid_t app) {
  std::vector<pid_t> servers;
  EXPECT_TRUE(eventually([&] {
    servers = serversOf(app);
    return run.trace().find("\tphase\trunning\t") != std::string::npos && servers.size() == 1;
  })) << run.trace()
      << run.serverLog();
  return servers.empty() ? -1 : servers[0];
}

TEST(QuillmereProcess, MovesAnEarlierLayoutBeforeItsLoopStarts) {
  AppRun run;
  const fs::path former = run.home.dir / "former";
  fs::create_directories(former / "hollowtide/support/backups");
  qm::testing::write_file(former / "hollowtide/support/veld-mark.db", "database");
  qm::testing::write_file(former / "hollowtide/support/veld-mark.db-wal", "wal");
  auto env = run.env();
  env.push_back("VELDMARK_APP_FORMER_ROOT=" + former.string());
  const pid_t pid = start(env);
  // The loop's signal handlers are installed after the move and the start-up
  // steps, just before the loop runs.
  ASSERT_TRUE(eventually([&] { return qm::testing::signal_caught(SIGTERM, pid); }));
  EXPECT_EQ(qm::testing::read_file(run.data / "support/veld-mark.db"), "database");
  EXPECT_EQ(qm::testing::read_file(run.data / "support/veld-mark.db-wal"), "wal");
  EXPECT_TRUE(fs::is_directory(run.data / "support/backups"));
  EXPECT_FALSE(fs::exists(former / "hollowtide/support"));
  EXPECT_TRUE(fs::is_directory(run.data / "caches"));
  EXPECT_TRUE(fs::is_directory(run.data / "logs"));
  EXPECT_TRUE(fs::exists(run.home.config / "quillmere/org.quillmere.Quillmere.selftest.json"));
  EXPECT_NE(run.trace().find("\trename\tmoved 3\n"), std::string::npos) << run.trace();
  // The moved "database" is no database: the supervisor reports what the server said.
  EXPECT_TRUE(eventually(
      [&] { return run.trace().find("\tphase\tfailed:damaged-data\t") != std::string::npos; }));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const int status = waitFor(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(QuillmereProcess, ATerminatingSignalStopsTheServerAndEndsTheAppWithZero) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    AppRun run;
    const pid_t app = start(run.env());
    const pid_t server = runningServer(run, app);
    ASSERT_GT(server, 0);
    ASSERT_TRUE(eventually([&] { return qm::testing::signal_caught(signo, app); }));
    ASSERT_EQ(::kill(app, signo), 0);
    const int status = waitFor(app);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(qm::testing::process_ended(server)) << "no server outlives the app";
    EXPECT_NE(run.serverLog().find("shutting down"), std::string::npos) << run.serverLog();
  }
}

TEST(QuillmereProcess, AServerWhoseAppWasKilledStopsByItself) {
  AppRun run;
  const pid_t app = start(run.env());
  const pid_t server = runningServer(run, app);
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  waitFor(app);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return qm::testing::process_ended(server); }));
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed);
  EXPECT_NE(run.serverLog().find("the app that started this server has exited"), std::string::npos)
      << run.serverLog();
  // Its parent check runs once a second: this is the time it took here.
  RecordProperty("server_gone_after_app_killed_ms", static_cast<int>(took.count() * 1000));
}

}  // namespace
}  // namespace qm::desktop
