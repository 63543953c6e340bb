// The supervisor with its real parts on the GLib loop and the real clock,
// against the real server and the fake one, on isolated data and free ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "core/shell/repo_directory.h"
#include "core/supervisor/beast_prober.h"
#include "support/build_paths.h"
#include "support/free_port.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/supervisor/real_rig.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::eventually;
using testing::FakePlan;
using testing::RealFolders;
using testing::RealSupervisor;

std::string portText(int port) { return std::to_string(port); }

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Follows one real server through its whole life: start, environment, streams, log, phases, a
// request and the stop. What the system shows under /proc is compared with what the supervisor
// meant to pass.
TEST(RealSupervisor, TheServerRunsWithExactlyTheBuiltEnvironmentAndWritesAfterTheBanner) {
  RealFolders f;
  const int port = testing::freePort();
  RealSupervisor s(f.vars({{"VELDMARK_SERVER_BINARY", qm::testing::server_binary()}}), port);
  s.controller->start();
  ASSERT_TRUE(s.waitForTag("running")) << s.controller->summary() << "\n"
                                       << qm::testing::read_file(s.paths.serverLog());
  // The pid comes from the health data in the phase and is optional, so it's checked before the
  // next line dereferences it.
  ASSERT_TRUE(s.controller->phase().health->pid);
  const auto pid = static_cast<pid_t>(*s.controller->phase().health->pid);
  const std::string proc = "/proc/" + std::to_string(pid);

  // The expected environment is built by the controller's own function from the same inputs, so
  // the comparison tests that it reaches the process unchanged, with nothing added or lost.
  const auto built = ServerController::environment(s.env, s.loginShell.resolve(), s.paths,
                                                   *s.settings, ::getpid());
  EXPECT_EQ(testing::environmentOf(pid), built);
  EXPECT_EQ(built.at("VELDMARK_PARENT_PID"), std::to_string(::getpid()));
  EXPECT_EQ(ProcInspector().parentPid(pid), ::getpid());
  EXPECT_EQ(testing::readLink(proc + "/cwd"), s.paths.appSupport().string());
  EXPECT_EQ(testing::readLink(proc + "/fd/0"), "/dev/null");
  EXPECT_EQ(testing::readLink(proc + "/fd/1"), s.paths.serverLog().string());
  EXPECT_EQ(testing::readLink(proc + "/fd/2"), s.paths.serverLog().string());

  const std::string log = qm::testing::read_file(s.paths.serverLog());
  ASSERT_TRUE(log.starts_with("\n=== Quillmere app ")) << log;
  const auto bannerEnd = log.find(" ===\n");
  // The port is part of the searched text, so a server listening on some other port fails here.
  const auto listening = log.find("listening on http://127.0.0.1:" + portText(port));
  EXPECT_NE(listening, std::string::npos) << log;
  EXPECT_LT(bannerEnd, log.find("starting Quillmere")) << "the server's lines follow the banner";

  // The full sequence is compared, so an additional or repeated phase fails as well. The count is
  // 0 because the data folder is new.
  EXPECT_EQ(s.phaseTrace(),
            (std::vector<std::string>{
                "starting\tChecking port " + portText(port) + "\u2026",
                "starting\tStarting the server\u2026",
                "running\tRunning on localhost:" + portText(port) + " \u00b7 0 repos"}));
  // The server's repository list reads as the app reads it (no repository is
  // watched here).
  std::promise<HttpOutcome> repos;
  BeastProber client;
  client.get(port, "/api/repos", 5s, RepoDirectory::kBodyLimit,
             [&](HttpOutcome o) { repos.set_value(std::move(o)); });
  auto answered = repos.get_future();
  // The loop isn't run during this wait, so the prober has to deliver its outcome without help
  // from this thread.
  ASSERT_EQ(answered.wait_for(qm::testing::kPatience), std::future_status::ready);
  const auto reply = answered.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(RepoDirectory::decode(reply.body), std::vector<RepoDirectory::Repo>{}) << reply.body;

  s.stop();
  EXPECT_EQ(s.controller->phase(), ServerPhase::idle());
  // Checked without waiting: when stop() is finished, the process must already have ended.
  EXPECT_TRUE(qm::testing::process_ended(pid));
}

TEST(RealSupervisor, ASecondSupervisorOnTheSameDataFailsWithDataInUse) {
  RealFolders f;
  // Both supervisors get the same variables and so share the data folder, but each has its own
  // port. That leaves the data as the only thing they can collide over.
  const auto vars = f.vars({{"VELDMARK_SERVER_BINARY", qm::testing::server_binary()}});
  RealSupervisor first(vars, testing::freePort());
  first.controller->start();
  ASSERT_TRUE(first.waitForTag("running"));
  RealSupervisor second(vars, testing::freePort());
  second.controller->start();
  // Both controllers live on the same loop, so waiting for the second also lets the first go on
  // working.
  ASSERT_TRUE(second.waitForTag("failed:data-in-use")) << second.controller->summary();
  // Status 5 is treated as final: the note in the log names the reason and says that no restart
  // follows.
  EXPECT_NE(qm::testing::read_file(second.paths.serverLog())
                .find("=== app: server exited with status 5 (Stopped \u2014 another Quillmere is "
                      "using the data); not restarting it ===\n"),
            std::string::npos);
  // The loser must not disturb the supervisor that holds the data.
  EXPECT_EQ(first.controller->phase().kind, ServerPhase::Kind::running);
}

TEST(RealSupervisor, AGarbageDatabaseFailsWithDamagedData) {
  RealFolders f;
  RealSupervisor s(f.vars({{"VELDMARK_SERVER_BINARY", qm::testing::server_binary()}}),
                   testing::freePort());
  // The folders are needed before the start here, because the damaged file has to be in place when
  // the server first opens it.
  s.paths.ensureDirectories();
  qm::testing::write_file(s.paths.database(), std::string(20000, 'g'));
  s.controller->start();
  ASSERT_TRUE(s.waitForTag("failed:damaged-data")) << s.controller->summary();
  // The damaged file must be left byte for byte as it was, neither repaired nor replaced by an
  // empty database.
  EXPECT_EQ(qm::testing::read_file(s.paths.database()), std::string(20000, 'g'));
}

TEST(RealSupervisor, APortBoundByAnotherSocketEndsInConflictWithoutARestart) {
  RealFolders f;
  // Bound without SO_REUSEADDR and never listening: probes are refused, yet
  // the server cannot bind it.
  qm::testing::ClosedPort held;
  RealSupervisor s(f.vars({{"VELDMARK_SERVER_BINARY", qm::testing::server_binary()}}), held.port());
  s.controller->start();
  ASSERT_TRUE(s.waitForTag("conflict")) << s.controller->summary();
  // Nothing answered on the port, so the conflict carries no details of who holds it.
  EXPECT_EQ(s.controller->phase(), ServerPhase::conflict(std::nullopt));
  const auto trace = s.phaseTrace();
  EXPECT_EQ(trace.back(), "conflict\tPort " + portText(held.port()) + " is in use");
  EXPECT_EQ(std::count_if(
                trace.begin(), trace.end(),
                [](const std::string& l) { return l.starts_with("starting\tThe server stopped"); }),
            0)
      << "no restart was planned";
  // Each start writes a banner, so a single one shows that the server was tried once and not
  // again.
  EXPECT_EQ(countOf(qm::testing::read_file(s.paths.serverLog()), "\n=== Quillmere app "), 1);
}

// Starts `program` from a shell that exits at once: the server is left to
// whoever adopts orphans, and its VELDMARK_PARENT_PID names the gone shell.
pid_t leaveOrphan(const fs::path& program, const FakePlan& plan, int port) {
  // $$ is the shell's own pid, and the trailing & lets the shell exit while the server lives on.
  // The redirections keep the orphan from holding the test's own input and output open.
  std::string command = "VELDMARK_PARENT_PID=$$ " + qm::testing::shell_quote(program.string()) +
                        " </dev/null >/dev/null 2>&1 &";
  std::vector<std::string> env = {"QM_FAKE_SERVER_PLAN=" + plan.path().string(),
                                  "VELDMARK_BIND=127.0.0.1:" + portText(port),
                                  "PATH=/usr/bin:/bin"};
  // These pointers lead into the strings of `env`, so that vector must not change until the spawn
  // is done. The null pointer marks the end of the list.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), command.data(), nullptr};
  pid_t shell = -1;
  EXPECT_EQ(::posix_spawn(&shell, "/bin/sh", nullptr, nullptr, argv, envp.data()), 0);
  // Reaping the shell makes sure that the parent named in the server's environment is really gone
  // before the test continues.
  EXPECT_EQ(::waitpid(shell, nullptr, 0), shell);
  // The port must be taken before a supervisor probes it, so this waits for the server's own word
  // that it is listening.
  EXPECT_TRUE(eventually([&] { return !plan.values(1, "listening").empty(); }));
  const auto pids = plan.values(1, "pid");
  // Only the shell knew the background process's pid, so it's read from the record the fake wrote;
  // -1 means there was none.
  return pids.empty() ? -1 : static_cast<pid_t>(std::stol(pids[0]));
}

TEST(RealSupervisor, AServerOrphanedByAnExitedParentIsEndedAndReplaced) {
  RealFolders f;
  // The orphan and its replacement run from the same copy, which bears the real server's file name
  // instead of the fake's.
  const fs::path copy = f.home.dir / "bin/quillmere-server";
  fs::create_directories(copy.parent_path());
  fs::copy_file(QM_FAKE_SERVER, copy);
  const FakePlan plan(f.home.dir / "plan");
  // One line for each start: the first is used up by the orphan, the second by the server that
  // replaces it.
  plan.write({"serve", "serve"});
  const int port = testing::freePort();
  const pid_t orphan = leaveOrphan(copy, plan, port);
  ASSERT_GT(orphan, 0);
  // Makes sure of the starting condition: if this process were the parent, the server wouldn't be
  // an orphan from the supervisor's point of view.
  ASSERT_NE(ProcInspector().parentPid(orphan), ::getpid());

  RealSupervisor s(f.vars({{"VELDMARK_SERVER_BINARY", copy.string()},
                           {"QM_FAKE_SERVER_PLAN", plan.path().string()}}),
                   port);
  s.controller->start();
  ASSERT_TRUE(s.waitForTag("running")) << s.controller->summary();
  // A single SIGTERM is expected, so the orphan gets the chance to shut down by itself.
  EXPECT_EQ(plan.values(1, "signal"), std::vector<std::string>{"SIGTERM"});
  EXPECT_TRUE(eventually([&] { return qm::testing::process_ended(orphan); }));
  // The replacement is a direct child of this process, unlike the orphan, and the next check ties
  // the phase's pid to it.
  EXPECT_EQ(plan.values(2, "ppid"), std::vector<std::string>{std::to_string(::getpid())});
  EXPECT_EQ(s.controller->phase().health->pid, std::stol(plan.values(2, "pid").at(0)));
  const auto trace = s.phaseTrace();
  ASSERT_GE(trace.size(), 3u);
  // Entry 0 is expected to be the port check, so the wait for the old server comes straight after
  // it and before the new start.
  EXPECT_EQ(trace[1], "starting\tWaiting for the previous server to exit\u2026");
}

TEST(RealSupervisor, TheFakeStartsWithNothingButItsThreeStreamsAndTheBuiltEnvironment) {
  RealFolders f;
  const FakePlan plan(f.home.dir / "plan");
  plan.write({"serve"});
  RealSupervisor s(f.vars({{"VELDMARK_SERVER_BINARY", QM_FAKE_SERVER},
                           {"QM_FAKE_SERVER_PLAN", plan.path().string()}}),
                   testing::freePort());
  // Opened before the start so that it would be inherited if the launcher didn't keep it out; the
  // descriptor list below would then have a fourth entry.
  const int stray = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  s.controller->start();
  ASSERT_TRUE(s.waitForTag("running"));
  ::close(stray);
  EXPECT_EQ(plan.values(1, "fds"), std::vector<std::string>{"0,1,2"});
  EXPECT_EQ(plan.values(1, "argv"), std::vector<std::string>{QM_FAKE_SERVER});
  EXPECT_EQ(plan.values(1, "cwd"), std::vector<std::string>{s.paths.appSupport().string()});
  EXPECT_EQ(plan.values(1, "stdin"), std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(plan.values(1, "stdout"), std::vector<std::string>{s.paths.serverLog().string()});
  // The plan's path has to be part of this environment, since that is how the fake finds its plan.
  EXPECT_EQ(plan.environment(1), ServerController::environment(s.env, s.loginShell.resolve(),
                                                               s.paths, *s.settings, ::getpid()));
}

TEST(RealSupervisor, StopForQuitLeavesNoServer) {
  RealFolders f;
  RealSupervisor s(f.vars({{"VELDMARK_SERVER_BINARY", qm::testing::server_binary()}}),
                   testing::freePort());
  s.controller->start();
  ASSERT_TRUE(s.waitForTag("running"));
  // Noted while the server runs, because the process is looked up again after it has been stopped.
  const auto pid = static_cast<pid_t>(*s.controller->phase().health->pid);
  bool done = false;
  // Unlike stop(), this reports through a callback, so the loop is run by hand until it comes. The
  // rig's destructor will ask once more, with the server already gone.
  s.controller->stopForQuit([&] { done = true; });
  ASSERT_TRUE(testing::runLoopUntil([&] { return done; }));
  EXPECT_TRUE(eventually([&] { return qm::testing::process_ended(pid); }));
  // Quitting ends the process without moving to another phase, whereas stop() goes to idle.
  EXPECT_EQ(s.controller->phase().kind, ServerPhase::Kind::running) << "left as it was";
}

TEST(RealSupervisor, AServerThatIgnoresSigtermIsKilledSixSecondsIntoAStop) {
  RealFolders f;
  const FakePlan plan(f.home.dir / "plan");
  plan.write({"serve ignore-term"});
  // A process can't record its own SIGKILL, so the proof of the kill has to come from the
  // launcher's side.
  auto launcher = std::make_shared<testing::RecordingLauncher>();
  RealSupervisor s(f.vars({{"VELDMARK_SERVER_BINARY", QM_FAKE_SERVER},
                           {"QM_FAKE_SERVER_PLAN", plan.path().string()}}),
                   testing::freePort(), launcher);
  s.controller->start();
  ASSERT_TRUE(s.waitForTag("running"));
  const auto began = std::chrono::steady_clock::now();
  s.stop();
  const auto took = std::chrono::steady_clock::now() - began;
  // Only the lower bound is checked: the server must get its full six seconds after SIGTERM, while
  // a busy machine may take longer.
  EXPECT_GE(took, 6s);
  EXPECT_EQ(s.controller->phase(), ServerPhase::idle());
  // The fake saw the SIGTERM and stayed; the final SIGKILL appears only in the recorded end below.
  EXPECT_EQ(plan.values(1, "signal"), std::vector<std::string>{"SIGTERM"});
  ASSERT_TRUE(eventually([&] { return !launcher->ends().empty(); }));
  EXPECT_EQ(launcher->ends()[0].reason, Termination::Reason::signal);
  EXPECT_EQ(launcher->ends()[0].status, SIGKILL);
}

// The first server starts well and then turns bad, and the second plan line gives a healthy
// replacement. The two cases differ in how the bad server is ended, and the log must name the
// matching reason.
TEST(RealSupervisor, TheMonitorReplacesAServerThatAnswersWronglyOrIsNotReady) {
  struct Case {
    const char* plan;
    const char* reason;
    bool terminated;  // gently, with SIGTERM first
  };
  // A server that answers 503 is killed outright and so records no signal. One that still answers
  // but says it isn't ready gets SIGTERM first.
  const Case cases[] = {
      {"serve status=200,200,503", "server unresponsive for 1s", false},
      {"serve ready=true,false", "server not ready for 1s (not answering database queries)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    RealFolders f;
    const FakePlan plan(f.home.dir / "plan");
    plan.write({c.plan, "serve"});
    // The short interval between health checks keeps the test from waiting through the normal one.
    RealSupervisor s(f.vars({{"VELDMARK_SERVER_BINARY", QM_FAKE_SERVER},
                             {"QM_FAKE_SERVER_PLAN", plan.path().string()},
                             {"VELDMARK_APP_HEALTH_INTERVAL", "0.2"}}),
                     testing::freePort());
    s.controller->start();
    // The phase alone isn't enough, because the first server also reaches running. The second
    // record shows that the replacement is the one being looked at.
    ASSERT_TRUE(testing::runLoopUntil([&] {
      return !plan.values(2, "listening").empty() &&
             s.controller->phase().kind == ServerPhase::Kind::running;
    })) << s.controller->summary();
    EXPECT_EQ(plan.values(1, "signal"),
              c.terminated ? std::vector<std::string>{"SIGTERM"} : std::vector<std::string>{});
    EXPECT_NE(qm::testing::read_file(s.paths.serverLog())
                  .find(std::string("=== app: ") + c.reason + "; restarting it ===\n"),
              std::string::npos);
    // The phase must describe the new process and not keep the pid of the one it replaced.
    EXPECT_EQ(s.controller->phase().health->pid, std::stol(plan.values(2, "pid").at(0)));
  }
}

// The connection succeeds but no reply ever comes, so neither a refused connection nor an exit
// tells the supervisor that something is wrong. The deadline, set to 1 second here, has to end the
// wait.
TEST(RealSupervisor, AServerThatAcceptsButNeverAnswersIsStoppedAtTheStartDeadline) {
  RealFolders f;
  const FakePlan plan(f.home.dir / "plan");
  plan.write({"serve silent"});
  RealSupervisor s(f.vars({{"VELDMARK_SERVER_BINARY", QM_FAKE_SERVER},
                           {"QM_FAKE_SERVER_PLAN", plan.path().string()},
                           {"VELDMARK_APP_START_DEADLINE", "1"}}),
                   testing::freePort());
  s.controller->start();
  // The plain tag, without a suffix such as ":data-in-use", means that no particular cause was
  // recognised.
  ASSERT_TRUE(s.waitForTag("failed"));
  EXPECT_EQ(s.controller->phase().failure->text,
            "The server started but did not answer within 1 seconds. The server log says why.");
  EXPECT_EQ(plan.values(1, "signal"), std::vector<std::string>{"SIGTERM"});
  const auto trace = s.phaseTrace();
  ASSERT_GE(trace.size(), 2u);
  // The last entry is the failure, so the one before it shows that the server was stopped before
  // the failure was announced.
  EXPECT_EQ(trace[trace.size() - 2], "idle\tServer stopped");
}

TEST(RealSupervisor, TheRepositoryListComesFromTheRunningServer) {
  RealFolders f;
  const FakePlan plan(f.home.dir / "plan");
  const fs::path repos = f.home.dir / "repos.json";
  // The order of the two entries matters, since the lists are compared element by element at the
  // end.
  qm::testing::write_file(repos,
                          R"({"repos":[{"slug":"app","name":"App"},{"slug":"lib","name":"Lib"}]})");
  plan.write({"serve repos-file=" + repos.string()});
  RealSupervisor s(f.vars({{"VELDMARK_SERVER_BINARY", QM_FAKE_SERVER},
                           {"QM_FAKE_SERVER_PLAN", plan.path().string()}}),
                   testing::freePort());
  // The port is asked for through a function because none is known yet: the directory is built
  // before the server starts. Being declared after `s`, it's also destroyed before the supervisor
  // it refers to.
  RepoDirectory directory(s.exec, std::make_shared<BeastProber>(),
                          [&] { return s.controller->reachablePort(); });
  s.controller->start();
  ASSERT_TRUE(s.waitForTag("running"));
  directory.refresh();
  // This relies on refresh() marking the fetch as under way before it returns; otherwise the wait
  // would end at once with the old list.
  ASSERT_TRUE(testing::runLoopUntil([&] { return !directory.fetching(); }));
  EXPECT_EQ(directory.repos(), (std::vector<RepoDirectory::Repo>{{"app", "App"}, {"lib", "Lib"}}));
}

}  // namespace
}  // namespace qm::desktop
