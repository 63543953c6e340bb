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
#include "tests/main/app_run.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using qm::testing::eventually;

using testing::AppRun;
using testing::runningServer;
using testing::waitFor;

TEST(QuillmereProcess, MovesAnEarlierLayoutBeforeItsLoopStarts) {
  AppRun run;
  const fs::path former = run.home.dir / "former";
  fs::create_directories(former / "hollowtide/support/backups");
  qm::testing::write_file(former / "hollowtide/support/veld-mark.db", "database");
  qm::testing::write_file(former / "hollowtide/support/veld-mark.db-wal", "wal");
  run.extra["VELDMARK_APP_FORMER_ROOT"] = former.string();
  const pid_t pid = run.start();
  // The first phase comes after the move and the launch's folder step.
  ASSERT_TRUE(eventually([&] { return run.trace().find("\tphase\t") != std::string::npos; }))
      << run.trace();
  EXPECT_TRUE(qm::testing::signal_caught(SIGTERM, pid));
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
    const pid_t app = run.start();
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
  const pid_t app = run.start();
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
