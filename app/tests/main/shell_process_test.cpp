// The app's windows and life as a process: a virtual display, a session bus of
// its own, an isolated data folder, the real server (or the fake one) and the
// fixture front-end. What the app did is read from its trace and its settings
// file; it is driven through its actions on the bus and by launching it again.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/main/app_run.h"
#include "tests/support/screenshot.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::eventually;
using testing::AppRun;
using testing::runningServer;
using testing::waitWithin;
using Groups = testing::TabGroups;

nlohmann::json settingsOf(const AppRun& run) {
  return nlohmann::json::parse(qm::testing::read_file(run.settingsFile()), nullptr, false);
}

TEST(ShellProcess, SavedGroupsReopenAsWindowsOfTabsAndQuitSavesThemAndStopsTheServer) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  AppRun run;
  const Groups saved = {{run.page("/a"), run.page("/b")}, {run.page("/c"), run.page("/d")}};
  fs::create_directories(run.settingsFile().parent_path());
  qm::testing::write_file(run.settingsFile(), nlohmann::json({{"openTabs", saved}}).dump());
  const pid_t app = run.start();
  const pid_t server = runningServer(run, app);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(eventually([&] {
    return committed(run, "/a") && committed(run, "/b") && committed(run, "/c") &&
           committed(run, "/d");
  })) << run.trace();
  EXPECT_FALSE(committed(run, "/")) << "no home window besides the restored ones";

  // The fixture page paints its background (#f4f1ea) in the window in front.
  std::optional<testing::Screenshot> shot;
  EXPECT_TRUE(eventually([&] {
    shot = testing::takeScreenshot("restored-windows");
    return shot && shot->count(0xf4f1ea) > 100000;
  })) << (shot ? shot->file.string() : "no screenshot");

  const auto asked = std::chrono::steady_clock::now();
  quit(run, app);
  EXPECT_TRUE(eventually([&] { return qm::testing::process_ended(server); }, 7s))
      << "the server outlived the quit by 7 s";
  RecordProperty("server_gone_after_quit_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - asked)
                                      .count()));
  EXPECT_EQ(savedTabs(run), (Groups{saved[1], saved[0]})) << "the group behind is now in front";
}

TEST(ShellProcess, ASecondLaunchHandsItsUrlsToTheFirstAsTabsAndEndsAtOnce) {
  AppRun run;
  const pid_t app = run.start();
  ASSERT_GT(runningServer(run, app), 0);
  ASSERT_TRUE(eventually([&] { return committed(run, "/"); })) << run.trace();
  const auto phases = run.traced("phase");

  const std::string withBytes = "quillmere://r/a%20b?x=%3F%20y&z=?#frag%20?/";
  const pid_t second = run.start({"quillmere://workstreams?project=inbox", withBytes});
  const auto status = waitWithin(second, 20s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  ASSERT_TRUE(eventually([&] {
    return committed(run, "/workstreams") && committed(run, "/r/a%20b");
  })) << run.trace();
  EXPECT_EQ(run.traced("phase"), phases) << "the second launch started no server of its own";
  EXPECT_EQ(testing::serversOf(app).size(), 1u);

  quit(run, app);
  EXPECT_EQ(savedTabs(run), (Groups{{run.page("/"), run.page("/workstreams?project=inbox"),
                                     run.page("/r/a%20b?x=%3F%20y&z=?#frag%20?/")}}));
}

TEST(ShellProcess, ASecondQuitEndsTheAppWhileAStuckServerIsStillBeingStopped) {
  AppRun run;
  const fs::path plan = run.home.dir / "plan";
  qm::testing::write_file(plan, "serve ignore-term\n");
  run.extra["VELDMARK_SERVER_BINARY"] = QM_FAKE_SERVER;
  run.extra["QM_FAKE_SERVER_PLAN"] = plan.string();
  const pid_t app = run.start();
  const pid_t server = runningServer(run, app);
  ASSERT_GT(server, 0);

  ASSERT_TRUE(run.activate("quit"));
  const fs::path record = plan.string() + ".launch-1";
  ASSERT_TRUE(eventually(
      [&] { return qm::testing::read_file(record).find("signal\tSIGTERM") != std::string::npos; }));
  int status = 0;
  EXPECT_EQ(::waitpid(app, &status, WNOHANG), 0) << "the first quit waits for the server";

  run.activate("quit");
  const auto ended = waitWithin(app, 5s);
  ASSERT_TRUE(ended) << "the second quit did not end the app";
  ASSERT_TRUE(WIFEXITED(*ended)) << *ended;
  EXPECT_EQ(WEXITSTATUS(*ended), 0);
  EXPECT_EQ(::kill(server, 0), 0) << "it did not wait for the server";
  ::kill(server, SIGKILL);
}

// Killed outright, the app has no say: its server sees it go and ends by
// itself. (How soon is shown by the server's own test of its parent watch,
// which only the parent's end can complete.)
TEST(ShellProcess, AnAppKilledOutrightTakesItsServerWithIt) {
  AppRun run;
  const pid_t app = run.start();
  const pid_t server = runningServer(run, app);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(eventually([&] { return qm::testing::signal_caught(SIGTERM, server); }));
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  const int status = testing::waitFor(app);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_TRUE(eventually([&] { return qm::testing::process_ended(server); }))
      << "the server outlived its app";
  EXPECT_TRUE(eventually([&] {
    return run.serverLog().find("the app that started this server has exited") !=
           std::string::npos;
  })) << run.serverLog();
  if (!qm::testing::process_ended(server)) ::kill(server, SIGKILL);
}

// A server started from a terminal holds the port: the overlay says what the
// app knows, that another Quillmere server answers there, and offers to use it.
TEST(ShellProcess, AServerStartedFromATerminalShowsTheConflictOverlay) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  AppRun run;
  const fs::path outside = run.home.dir / "terminal";
  fs::create_directories(outside / "home");
  std::vector<std::string> env = {"HOME=" + (outside / "home").string(),
                                  "PATH=/usr/bin:/bin",
                                  "VELDMARK_BIND=127.0.0.1:" + std::to_string(run.port),
                                  "VELDMARK_DB_PATH=" + (outside / "data/veld-mark.db").string(),
                                  "VELDMARK_STATIC_DIR=" QM_FIXTURE_FRONT_END};
  for (auto& e : qm::testing::sanitizer_environment()) env.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = (fs::path(QM_APP_BINARY).parent_path() / "quillmere-server").string();
  char* argv[] = {binary.data(), nullptr};
  pid_t server = -1;
  ASSERT_EQ(::posix_spawn(&server, binary.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  // Serving once its stop signal is caught (it installs the handler as it begins).
  ASSERT_TRUE(eventually([&] { return qm::testing::signal_caught(SIGTERM, server); }));

  const pid_t app = run.start();
  ASSERT_TRUE(eventually([&] {
    const auto phases = run.traced("phase");
    return !phases.empty() && phases.back().starts_with("conflict");
  })) << run.trace();
  EXPECT_TRUE(testing::serversOf(app).empty()) << "the app started no server of its own";
  std::optional<testing::Screenshot> shot;
  // Kept once the window is up and drawn over the virtual display's black.
  EXPECT_TRUE(eventually([&] {
    shot = testing::takeScreenshot("conflict-outside-server");
    return shot && shot->width * shot->height - shot->count(0x000000, 0) > 200000;
  })) << (shot ? shot->file.string() : "no screenshot");
  quit(run, app);
  EXPECT_EQ(::kill(server, 0), 0) << "the app never stops a server it did not start";
  ::kill(server, SIGTERM);
  testing::waitFor(server);
}

TEST(ShellProcess, KeepingRunningClosingTheLastWindowLeavesAppAndServerAndARelaunchOpensOne) {
  AppRun run;
  const pid_t app = run.start();
  const pid_t server = runningServer(run, app);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(eventually([&] { return committed(run, "/"); })) << run.trace();

  ASSERT_TRUE(run.activateOnWindow(1, "close"));
  ASSERT_TRUE(eventually([&] { return savedTabs(run) == Groups{}; })) << settingsOf(run).dump();

  const pid_t again = run.start();
  const auto status = waitWithin(again, 20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ASSERT_TRUE(eventually([&] { return committed(run, "/", 2); })) << run.trace();
  int appStatus = 0;
  EXPECT_EQ(::waitpid(app, &appStatus, WNOHANG), 0) << "the app kept running";
  EXPECT_EQ(testing::serversOf(app), std::vector<pid_t>{server}) << "with the same server";
  ASSERT_TRUE(eventually([&] { return savedTabs(run) == Groups{{run.page("/")}}; }));
  quit(run, app);
}

TEST(ShellProcess, ALoginItemLaunchOpensNoWindowAndLeavesARunningCopyAlone) {
  AppRun run;
  const pid_t app = run.start({"--login-item"});
  ASSERT_GT(runningServer(run, app), 0);

  // Another login launch meets the running copy and ends without activating it.
  const pid_t login = run.start({"--login-item"});
  auto status = waitWithin(login, 20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // The desktop entry's "New Window" opens one in the running copy.
  const pid_t newWindow = run.start({"--new-window"});
  status = waitWithin(newWindow, 20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ASSERT_TRUE(eventually([&] { return committed(run, "/"); })) << run.trace();
  quit(run, app);
  // One window: the login launches opened none.
  EXPECT_EQ(savedTabs(run), (Groups{{run.page("/")}}));
  const auto pages = run.traced("page");
  EXPECT_EQ(std::count(pages.begin(), pages.end(), "committed /"), 1) << run.trace();
}

}  // namespace
}  // namespace qm::desktop
