// The supervisor on a virtual clock: start sequences, orphans, exits and the
// restart budget, the health monitor, stop and restart. The ports are fakes;
// folders, settings, the trace, server.log and the system log are real.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "core/supervisor/server_controller.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "tests/core/support/supervisor_fakes.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcess;
using testing::ProbeCall;
using testing::SupervisorRig;
using testing::Vars;
using Kind = ServerPhase::Kind;

// Trace lines hold the tag, a tab and the summary; a failed phase adds another tab and its
// message. These are the lines that most start sequences share.
const std::string kChecking = "starting\tChecking port 8788\u2026";
const std::string kStarting = "starting\tStarting the server\u2026";
const std::string kWaiting = "starting\tWaiting for the previous server to exit\u2026";
const std::string kConflict = "conflict\tPort 8788 is in use";
const std::string kOurConflict = "conflict\tAnother Quillmere is already running";

// Turns two points of the virtual clock into seconds. Sums of 0.1 or 0.2 are not exact in binary,
// so comparisons on such a grid use EXPECT_NEAR.
double seconds(SteadyTime t, SteadyTime t0) {
  return std::chrono::duration<double>(t - t0).count();
}

TEST(Supervisor, AStartChecksThePortLaunchesWithTheBuiltEnvironmentAndRunsOnTheFirstAnswer) {
  SupervisorRig rig;
  // The three answers go, in order, to the check of the port before the launch, to the first poll
  // right after it, and to the poll 100 ms later.
  rig.prober->queued = {testing::refused(), testing::refused(), testing::healthy({{"repos", 2}})};
  rig.controller->start();
  rig.run();
  // No virtual time has passed yet, so a free port leads to the launch without a delay.
  ASSERT_EQ(rig.launcher->launches.size(), 1u);
  EXPECT_EQ(rig.phase().kind, Kind::starting);
  rig.advance(100ms);
  EXPECT_EQ(rig.phaseTrace(),
            (std::vector<std::string>{kChecking, kStarting,
                                      "running\tRunning on localhost:8788 \u00b7 2 repos"}));
  const auto health = rig.prober->callsTo("/api/health");
  ASSERT_EQ(health.size(), 3u);
  // The check and the polls share a limit of 1500 ms, shorter than the one the monitor uses later.
  EXPECT_EQ(health[0].timeout, 1500ms);
  EXPECT_EQ(health[1].timeout, 1500ms);
  EXPECT_NEAR(seconds(health[2].at, health[1].at), 0.1, 1e-9) << "polls every 100 ms";
  EXPECT_EQ(health[0].port, 8788);

  const auto& launch = rig.launcher->launches[0];
  EXPECT_EQ(launch.request.executable, rig.binary);
  EXPECT_EQ(launch.request.workingDirectory, rig.paths.appSupport());
  // The expected environment is built from the same inputs as the real one. 4000 is the app's own
  // process id in this rig.
  const auto env =
      ServerController::environment(rig.env, rig.loginShell.result, rig.paths, *rig.settings, 4000);
  EXPECT_EQ(launch.request.environment, env);
  // The signature of the launched environment is kept, which lets needsRestart() notice settings
  // changed afterwards.
  EXPECT_EQ(rig.controller->launchedSignature(), ServerController::signature(env));
  EXPECT_TRUE(rig.serverLog().starts_with("\n=== Quillmere app ")) << rig.serverLog();

  // The monitor probes every 10 seconds with 5 seconds to answer.
  rig.prober->answer = [](const ProbeCall&) { return testing::healthy({{"repos", 2}}); };
  rig.advance(10s);
  // Three probes belong to the start and one to the monitor, which counts its ten seconds from the
  // answer that made the server run.
  ASSERT_EQ(rig.prober->calls.size(), 4u);
  EXPECT_EQ(rig.prober->calls.back().timeout, 5s);
  EXPECT_EQ(seconds(rig.prober->calls.back().at, health[2].at), 10.0);
  EXPECT_EQ(rig.phaseTrace().size(), 3u) << "an equal reply sets no new phase";
}

TEST(Supervisor, StartDoesNothingWhileASequenceRunsOrAChildOfOursExists) {
  SupervisorRig rig;
  // The login shell does not answer yet, which holds the sequence between the port check and the
  // launch.
  rig.loginShell.immediate = false;
  rig.answerWhileChildRuns();
  rig.controller->start();
  rig.run();
  const auto probes = rig.prober->calls.size();
  // The second start must join nothing and begin nothing: another sequence would show as another
  // probe.
  rig.controller->start();
  rig.run();
  EXPECT_EQ(rig.prober->calls.size(), probes);
  rig.loginShell.completeAll();
  rig.run();
  ASSERT_EQ(rig.launcher->launches.size(), 1u);
  EXPECT_EQ(rig.phase().kind, Kind::running);
  // By now the sequence is over, and the running child alone has to hold this start back.
  rig.controller->start();
  rig.run();
  EXPECT_EQ(rig.launcher->launches.size(), 1u);
  EXPECT_EQ(rig.phaseTrace(),
            (std::vector<std::string>{kChecking, kStarting, "running\tRunning on localhost:8788"}));
}

// A server is ended only if every sign says that it is an abandoned one of ours: a native runtime,
// a usable pid, a known program name and a parent that is gone. Each of the first twelve cases
// breaks one of these, and the result is a conflict without a signal.
TEST(Supervisor, WhatAnswersTheFirstProbeDecidesBetweenConflictAndOrphan) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<FakeProcess> process;  // as pid 4242
    bool conflictWithReply;
  };
  FakeProcess orphan;  // quillmere-server whose parent is init
  // The parent recorded in the environment is still the real parent, 77 in both places, so
  // somebody is looking after this server.
  FakeProcess parentAlive = orphan;
  parentAlive.ppid = 77;
  parentAlive.parentVar = "77";
  FakeProcess otherProgram = orphan;
  otherProgram.exe = "python3";
  FakeProcess spacedParent = orphan;  // the server reads its parent's id trimmed
  spacedParent.ppid = 900;
  spacedParent.parentVar = " 900\n";
  const json native = {{"runtime", "native"}, {"pid", 4242}};
  // Pid 1, 0 and -1 must not reach a signal: to kill(), 0 means the caller's own process group and
  // -1 every process it may signal. 4294967296 + 4242 would become 4242 if cut to 32 bits. The
  // last four cases are no replies of ours, so their conflict carries no health.
  const Case cases[] = {
      {"parent alive", testing::healthy(native), parentAlive, true},
      {"parent alive, named with spaces", testing::healthy(native), spacedParent, true},
      {"container mode", testing::healthy({{"runtime", "container"}, {"pid", 4242}}), orphan, true},
      {"no runtime", testing::healthy({{"pid", 4242}}), orphan, true},
      {"no pid", testing::healthy({{"runtime", "native"}}), orphan, true},
      {"another program's name", testing::healthy(native), otherProgram, true},
      {"no such process", testing::healthy(native), std::nullopt, true},
      {"pid 1", testing::healthy({{"runtime", "native"}, {"pid", 1}}), std::nullopt, true},
      {"pid 0", testing::healthy({{"runtime", "native"}, {"pid", 0}}), std::nullopt, true},
      {"pid -1", testing::healthy({{"runtime", "native"}, {"pid", -1}}), std::nullopt, true},
      {"the app's own pid", testing::healthy({{"runtime", "native"}, {"pid", 4000}}), std::nullopt,
       true},
      {"beyond 32 bits", testing::healthy({{"runtime", "native"}, {"pid", 4294967296 + 4242}}),
       std::nullopt, true},
      {"ok false", testing::healthy({{"ok", false}}), std::nullopt, false},
      {"503 with a reply of ours", testing::reply(503, testing::healthBody()), std::nullopt, false},
      {"not HTTP", testing::notHttp(), std::nullopt, false},
      {"silent", testing::silent(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorRig rig;
    std::shared_ptr<FakeProcess> process;
    if (c.process) {
      process = std::make_shared<FakeProcess>(*c.process);
      rig.inspector->processes[4242] = process;
    }
    rig.prober->queued = {c.answer};
    rig.controller->start();
    // Two seconds outlast the 1500 ms that a silent port takes to fail.
    rig.advance(2s);
    EXPECT_TRUE(rig.launcher->launches.empty());
    EXPECT_EQ(rig.phase().kind, Kind::conflict);
    EXPECT_EQ(rig.phase().health.has_value(), c.conflictWithReply);
    EXPECT_EQ(rig.phaseTrace(), (std::vector<std::string>{
                                    kChecking, c.conflictWithReply ? kOurConflict : kConflict}));
    // Pinning fixes a process before it is signalled, so an empty list shows that no case got that
    // far.
    EXPECT_TRUE(rig.inspector->pinned.empty()) << "nothing was about to be signalled";
    if (process) {
      EXPECT_TRUE(process->signals.empty());
    }
  }
}

// A first probe finds `orphan` (pid 4242) answering; the port frees once it got
// SIGTERM and it ends `exitAfter` later.
struct OrphanRig : SupervisorRig {
  // Shared with the inspector, so the test can change the process or read its signals after the
  // supervisor has looked it up.
  std::shared_ptr<FakeProcess> orphan = std::make_shared<FakeProcess>();
  json reply = {{"runtime", "native"}, {"pid", 4242}};
  // When false, the port keeps answering even after SIGTERM, which holds the supervisor in the
  // wait for the port.
  bool portFreesOnTerm = true;

  // The answer is worked out anew at each probe from the current state. The lambda captures the
  // rig by pointer, so a rig must stay where it was constructed.
  OrphanRig() {
    inspector->processes[4242] = orphan;
    prober->answer = [this](const ProbeCall&) {
      // Once a new child is launched, the probes are its own and it is healthy at once.
      if (!launcher->launches.empty()) return testing::healthy();
      const bool termed = !orphan->signals.empty();
      // Until SIGTERM has arrived the orphan answers with its own reply, so the port cannot seem
      // free by accident.
      return termed && portFreesOnTerm ? testing::refused() : testing::healthy(reply);
    };
  }
};

TEST(Supervisor, AnOrphanedServerOfOursIsEndedAndReplaced) {
  struct Case {
    const char* exe;
    pid_t ppid;
    std::optional<std::string> parentVar;
  };
  // A parent of 1 makes an orphan even if the recorded parent is also 1. With another parent, the
  // recorded id has to differ: 900 against "555" means that the original parent is gone. An empty
  // or unreadable record cannot match either. Servers under the former program names count as ours
  // too.
  const Case cases[] = {
      {"quillmere-server", 1, std::nullopt},
      {"hollowtide-server", 1, std::nullopt},
      {"veld-mark-server", 1, "1"},
      {"quillmere-server", 900, "555"},  // adopted by a session manager
      {"quillmere-server", 900, ""},
      {"quillmere-server", 900, "nine hundred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + " " + std::to_string(c.ppid));
    OrphanRig rig;
    rig.orphan->exe = c.exe;
    rig.orphan->ppid = c.ppid;
    rig.orphan->parentVar = c.parentVar;
    rig.controller->start();
    rig.advance(1s);
    EXPECT_EQ(rig.orphan->signals, std::vector<int>{SIGTERM});
    EXPECT_FALSE(rig.orphan->alive);
    // The process is pinned once and signalled through that, so the signal cannot go to a later
    // process that was given the same pid.
    EXPECT_EQ(rig.inspector->pinned, std::vector<pid_t>{4242});
    ASSERT_EQ(rig.launcher->launches.size(), 1u);
    // The waiting phase stands between the check and the launch, and no conflict is shown on the
    // way.
    EXPECT_EQ(rig.phaseTrace(), (std::vector<std::string>{kChecking, kWaiting, kStarting,
                                                          "running\tRunning on localhost:8788"}));
  }
}

// The orphan goes on answering, so each probe returns at once and the next follows 200 ms later.
// The half second is only the time limit of a probe.
TEST(Supervisor, AnOrphanThatKeepsThePortIsAConflictAfterSixSecondsOfHalfSecondProbes) {
  OrphanRig rig;
  rig.portFreesOnTerm = false;
  rig.orphan->endsOnTerm = false;
  rig.controller->start();
  rig.advance(5999ms);
  EXPECT_EQ(rig.phase().kind, Kind::starting);
  rig.advance(1ms);
  // The conflict carries the orphan's reply, so the user can still choose to adopt that server.
  EXPECT_EQ(rig.phase(),
            ServerPhase::conflict(ServerHealth::decode(testing::healthBody(rig.reply))));
  // The first probe found it; every later one waited for the port.
  std::vector<ProbeCall> waits(rig.prober->calls.begin() + 1, rig.prober->calls.end());
  // Six seconds at 200 ms apart give 30 probes, at 0.0 to 5.8 s; at 6.0 s the wait ends without
  // another one.
  ASSERT_EQ(waits.size(), 30u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(waits[i].timeout, 500ms);
    EXPECT_NEAR(seconds(waits[i].at, rig.t0), 0.2 * static_cast<double>(i), 1e-9) << i;
  }
  EXPECT_EQ(rig.delivered.back().at, 6.0);
  EXPECT_TRUE(rig.launcher->launches.empty());
  EXPECT_EQ(rig.orphan->signals, std::vector<int>{SIGTERM}) << "no SIGKILL to a process not ours";
}

TEST(Supervisor, AnOrphanThatFreesThePortButLingersIsAConflictAfterSixSecondsOfExitChecks) {
  OrphanRig rig;
  // The port is free as soon as SIGTERM is sent, but the process lives on and may still hold the
  // data, so a free port alone does not permit a launch.
  rig.orphan->endsOnTerm = false;
  rig.controller->start();
  rig.advance(5999ms);
  EXPECT_EQ(rig.phase().kind, Kind::starting);
  rig.advance(1ms);
  EXPECT_EQ(rig.phase().kind, Kind::conflict);
  // The last probe was refused, so this reply must be the one that the first probe brought.
  EXPECT_TRUE(rig.phase().health);
  // The first check came as it was pinned; the rest waited for its end.
  const std::vector<SteadyTime> checks(rig.orphan->exitChecks.begin() + 1,
                                       rig.orphan->exitChecks.end());
  // Six seconds at 100 ms apart give 60 checks, at 0.0 to 5.9 s.
  ASSERT_EQ(checks.size(), 60u);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_NEAR(seconds(checks[i], rig.t0), 0.1 * static_cast<double>(i), 1e-9) << i;
  }
  EXPECT_TRUE(rig.launcher->launches.empty());
}

TEST(Supervisor, NoLaunchWithoutAnExecutableServerOrWhileAFormerServerHoldsItsData) {
  {
    SupervisorRig rig;
    // The file exists but has no execute permission, which is treated like a missing one.
    fs::permissions(rig.binary, fs::perms::owner_read | fs::perms::owner_write);
    rig.controller->start();
    rig.run();
    EXPECT_EQ(rig.phase(),
              ServerPhase::failed(ServerFailure::other(
                  "The server named by VELDMARK_SERVER_BINARY is missing or cannot be run (" +
                  rig.binary.string() +
                  "). Point that setting at a built quillmere-server, or remove it to use the "
                  "one beside the app.")));
    EXPECT_TRUE(rig.launcher->launches.empty());
  }
  {
    // Without the setting: where the app looked, as the person's path, and the
    // two ways the server gets there.
    testing::HomeFixture home;
    // Only the variables of the home are set here, so no setting names a server and the app has to
    // look beside itself: apps/bin/quillmere leads to apps/bin/quillmere-server.
    const EnvironmentSnapshot env = testing::snapshot(home.vars());
    const TestHooks hooks(env);
    const Paths paths(env, hooks, home.home / "apps/bin/quillmere");
    EXPECT_EQ(missingServerText(paths),
              "The server is missing: Quillmere looked for quillmere-server beside itself, at "
              "~/apps/bin/quillmere-server, and found nothing it can run. Install it with the app "
              "(cmake --install), or build it in the source tree with make build, which puts it "
              "in build/app/bin.");
  }
  {
    SupervisorRig rig;
    // The earlier app may still write to the data that is to be brought over, so the start must
    // fail before anything is launched.
    rig.formerStillRunning =
        RenameMigration::StillRunning{"Hollowtide", "~/.local/share/hollowtide"};
    rig.controller->start();
    rig.run();
    EXPECT_EQ(rig.phase(),
              ServerPhase::failed(ServerFailure::other(
                  "Hollowtide, as Quillmere was called before, is still running and using your "
                  "reviews in ~/.local/share/hollowtide. Quit Hollowtide, then choose Try Again to "
                  "bring them over.")));
    EXPECT_TRUE(rig.launcher->launches.empty());
    // Asked again before the next launch: once it has quit, the start goes on.
    rig.formerStillRunning.reset();
    rig.controller->restart();
    rig.run();
    EXPECT_EQ(rig.launcher->launches.size(), 1u);
  }
  {
    SupervisorRig rig;
    // The launcher itself reports the error, and its text goes into the failure unchanged.
    rig.launcher->failWith = "Permission denied";
    rig.controller->start();
    rig.run();
    EXPECT_EQ(
        rig.phase(),
        ServerPhase::failed(ServerFailure::other("Could not start the server: Permission denied")));
    // No child came to exist, so there is no environment to compare the settings with.
    EXPECT_FALSE(rig.controller->launchedSignature());
  }
}

TEST(Supervisor, AServerThatNeverAnswersIsPreparingOnceAfterTenSecondsAndStoppedAtTheDeadline) {
  SupervisorRig rig;
  // A child that ignores SIGTERM makes the whole escalation visible once the deadline has passed.
  rig.launcher->childrenEndOnTerm = false;
  rig.controller->start();
  rig.advance(10s);
  // The text changes at the first poll after more than ten seconds, so at exactly 10.0 s it is
  // still the old one and at 10.1 s the new one.
  EXPECT_EQ(rig.phase().text, "Starting the server\u2026");
  rig.advance(100ms);
  EXPECT_EQ(rig.phase().text, "Preparing the database\u2026");
  EXPECT_NEAR(rig.delivered.back().at, 10.1, 1e-9);
  rig.advance(79800ms);  // 89.9 s
  auto& child = rig.launcher->last();
  EXPECT_TRUE(child.signals.empty());
  // This reaches 90.0 s, where the deadline sends the first signal.
  rig.advance(100ms);
  ASSERT_EQ(child.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(seconds(child.signalTimes[0], rig.t0), 90.0);
  rig.advance(5950ms);
  EXPECT_EQ(child.signals.size(), 1u);
  // 90.0 + 5.95 + 0.05 gives 96.0 s: SIGKILL follows exactly six seconds after SIGTERM.
  rig.advance(50ms);
  ASSERT_EQ(child.signals, (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_EQ(seconds(child.signalTimes[1], rig.t0), 96.0);
  const std::string failure =
      "The server started but did not answer within 90 seconds. The server log says why.";
  EXPECT_EQ(rig.phase(), ServerPhase::failed(ServerFailure::other(failure)));
  // Stopping the child first leaves an idle phase, and the failure replaces it afterwards. In the
  // other order idle would hide the reason. The preparing text is there once, though the polls
  // went on for 80 more seconds.
  EXPECT_EQ(rig.phaseTrace(),
            (std::vector<std::string>{
                kChecking, kStarting, "starting\tPreparing the database\u2026",
                "idle\tServer stopped", "failed\tServer stopped \u2014 see the log\t" + failure}));
  rig.advance(60s);
  EXPECT_EQ(rig.launcher->launches.size(), 1u) << "a stopped child is not restarted";
}

TEST(Supervisor, TheDeadlineTextNamesWholeSeconds) {
  // The deadline itself keeps its fraction, but the text cuts it: 30.9 reads as 30, where rounding
  // would give 31.
  SupervisorRig rig(Vars{{"VELDMARK_APP_START_DEADLINE", "30.9"}});
  rig.controller->start();
  rig.advance(31s);
  EXPECT_EQ(rig.phase().failure->text,
            "The server started but did not answer within 30 seconds. The server log says why.");
}

// Status 3 leads to a look at the port, not to a restart. One probe then decides whether the
// conflict is with another server of ours, whose reply is kept, or with an unknown program.
TEST(Supervisor, ExitStatusThreeIsAConflictAfterOneProbeAndNeverARestart) {
  for (const bool oursAnswers : {true, false}) {
    SCOPED_TRACE(oursAnswers);
    SupervisorRig rig;
    rig.startRunning();
    rig.prober->answer = [oursAnswers](const ProbeCall&) {
      return oursAnswers ? testing::healthy({{"pid", 9}}) : testing::silent();
    };
    const auto before = rig.prober->calls.size();
    rig.launcher->last().exit(3);
    rig.run();
    // Exactly one probe follows the exit, sent without waiting for the next turn of the monitor.
    ASSERT_EQ(rig.prober->calls.size(), before + 1);
    EXPECT_EQ(rig.prober->calls.back().timeout, 1500ms);
    // A silent port needs the full 1500 ms to fail, and the conflict without a reply can be set
    // only after that.
    rig.advance(1500ms);
    EXPECT_EQ(rig.phase().kind, Kind::conflict);
    EXPECT_EQ(rig.phase().health.has_value(), oursAnswers);
    EXPECT_FALSE(rig.controller->launchedSignature());
    // A monitor still at work would have probed twelve times by now and could have replaced the
    // conflict with a failure.
    rig.advance(120s);
    EXPECT_EQ(rig.launcher->launches.size(), 1u);
    EXPECT_EQ(rig.phase().kind, Kind::conflict) << "the monitor was stopped";
  }
}

TEST(Supervisor, ExitStatusesFourFiveAndSixAreFailuresWrittenToBothLogs) {
  struct Case {
    int status;
    ServerFailure failure;
    const char* summary;
  };
  // A new launch would meet the same data again, so these statuses skip the restart budget and
  // give up at the first exit.
  const Case cases[] = {
      {4, ServerFailure::newerData(), "Stopped \u2014 a newer Quillmere upgraded the data"},
      {5, ServerFailure::dataInUse(), "Stopped \u2014 another Quillmere is using the data"},
      {6, ServerFailure::damagedData(), "Stopped \u2014 the database is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SupervisorRig rig;
    rig.startRunning();
    rig.launcher->last().exit(c.status);
    rig.run();
    EXPECT_EQ(rig.phase(), ServerPhase::failed(c.failure));
    const std::string line = "server exited with status " + std::to_string(c.status) + " (" +
                             c.summary + "); not restarting it";
    EXPECT_TRUE(rig.serverLog().ends_with("=== app: " + line + " ===\n")) << rig.serverLog();
    // The system log holds this line and no other, so the exit is reported once.
    EXPECT_EQ(rig.systemLog->lines(), std::vector<std::string>{"Quillmere: " + line});
    auto message = c.failure.message(rig.controller->failureContext());
    // The trace writes one line for each phase, so the line breaks of the message become spaces
    // there.
    std::replace(message.begin(), message.end(), '\n', ' ');
    EXPECT_EQ(rig.phaseTrace().back(), rig.phase().tag() + "\t" + c.summary + "\t" + message);
    rig.advance(60s);
    EXPECT_EQ(rig.launcher->launches.size(), 1u);
  }
}

TEST(Supervisor, CrashesRestartAfterOneTwoFourAndEightSecondsAndTheFifthInTwoMinutesGivesUp) {
  SupervisorRig rig;
  // The child is healthy whenever it runs, so each restart is successful and only the count of
  // ends can stop the cycle.
  rig.answerWhileChildRuns();
  rig.controller->start();
  rig.run();
  // The delay doubles with each counted end: 1, 2, 4 and 8 seconds after the first to the fourth.
  // Together they take 15 seconds, so all five ends fall within the two minutes.
  const std::chrono::seconds delays[] = {1s, 2s, 4s, 8s};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(rig.phase().kind, Kind::running);
    rig.launcher->last().exit(1);
    rig.run();
    EXPECT_EQ(rig.phase(),
              ServerPhase::starting("The server stopped (exit status 1); restarting\u2026"));
    // Stopping one nanosecond short shows that the restart comes neither early nor late.
    rig.advance(delays[i] - 1ns);
    EXPECT_EQ(rig.launcher->launches.size(), i + 1);
    rig.advance(1ns);
    EXPECT_EQ(rig.launcher->launches.size(), i + 2)
        << "restarted exactly " << delays[i].count() << " s later";
  }
  rig.launcher->last().exit(1);
  rig.run();
  EXPECT_EQ(rig.phase(), ServerPhase::failed(ServerFailure::other(
                             "The server stopped unexpectedly 5 times in two minutes (last: exit "
                             "status 1). The server log says why.")));
  // A sixteen-second delay would have passed by now, so this shows that no restart was planned
  // after the fifth end.
  rig.advance(60s);
  EXPECT_EQ(rig.launcher->launches.size(), 5u);

  // A start after giving up still counts the earlier ends; restart() forgets them.
  rig.controller->start();
  rig.run();
  ASSERT_EQ(rig.launcher->launches.size(), 6u);
  rig.launcher->last().exit(1);
  rig.run();
  EXPECT_EQ(rig.phase().failure->text,
            "The server stopped unexpectedly 6 times in two minutes (last: exit status 1). The "
            "server log says why.");
  // The user asked for a restart, so the earlier ends are cleared and the next exit counts as the
  // first, with a delay of one second.
  rig.controller->restart();
  rig.run();
  rig.launcher->last().exit(1);
  rig.run();
  EXPECT_EQ(rig.phase(),
            ServerPhase::starting("The server stopped (exit status 1); restarting\u2026"));
  const auto launches = rig.launcher->launches.size();
  rig.advance(1s);
  EXPECT_EQ(rig.launcher->launches.size(), launches + 1) << "the budget starts again at 1";
}

TEST(Supervisor, EndsCountOverTheLastHundredAndTwentySeconds) {
  struct Case {
    std::chrono::seconds gap;
    std::chrono::seconds nextDelay;
  };
  // After 119 seconds the first end still counts, so the second one waits 2 s. After 121 seconds
  // it has dropped out, so the delay is back to 1 s.
  for (const auto& c : {Case{119s, 2s}, Case{121s, 1s}}) {
    SCOPED_TRACE(c.gap.count());
    SupervisorRig rig;
    rig.answerWhileChildRuns();
    rig.controller->start();
    rig.run();
    rig.launcher->last().exit(1);
    rig.advance(c.gap);
    // The restart after the first end came within the gap, one second in, so the second exit
    // belongs to a new child.
    ASSERT_EQ(rig.launcher->launches.size(), 2u);
    rig.launcher->last().exit(1);
    rig.run();
    rig.advance(c.nextDelay - 1ns);
    EXPECT_EQ(rig.launcher->launches.size(), 2u);
    rig.advance(1ns);
    EXPECT_EQ(rig.launcher->launches.size(), 3u);
  }
}

TEST(Supervisor, AnEndBySignalIsDescribedByItsNumber) {
  SupervisorRig rig;
  rig.startRunning();
  // The signal comes from elsewhere and not from the supervisor, so this end is a crash and uses
  // the restart budget.
  rig.launcher->last().end({Termination::Reason::signal, 9});
  rig.run();
  EXPECT_EQ(rig.phase(), ServerPhase::starting("The server stopped (signal 9); restarting\u2026"));
}

// The monitor on the default interval: each cycle is one answer of `script`
// ("R" ready, "N" not ready, "M" no answer of ours).
struct MonitorRig : SupervisorRig {
  // The server already runs when the constructor returns, so the first character of a script meets
  // the first turn of the monitor.
  explicit MonitorRig(const Vars& vars = {}) : SupervisorRig(vars) { startRunning(); }
  // Queued answers go first; between them the child answers while it runs.
  void play(const std::string& script, const json& notReady,
            std::chrono::nanoseconds interval = 10s) {
    // Each answer is queued just before the interval in which the monitor asks for it, so one
    // character is one monitor turn.
    for (char c : script) {
      if (c == 'R') prober->queued.push_back(testing::healthy());
      if (c == 'N') prober->queued.push_back(testing::healthy(notReady));
      if (c == 'M') prober->queued.push_back(testing::refused());
      advance(interval);
    }
  }
  // The trace has a line of its own for each replacement, which holds just the reason.
  std::vector<std::string> replacements() const { return traceOf("replace"); }
};

TEST(Supervisor, TheMonitorReplacesAServerThatIsNotReadyOrDoesNotAnswer) {
  // The first reason is empty, so the text has to name the second one.
  const json slow = {{"ready", false}, {"degraded", {"", "database slow"}}};
  struct Case {
    const char* script;
    const char* reason;  // empty: still running, nothing replaced
    bool gently;
  };
  // Six turns of ten seconds make the 60 s of a server that is not ready, and three turns without
  // a reply make the 30 s of an unresponsive one. In "NNNNMM" the two failed probes count towards
  // the six, while two failures are too few for the other rule. In "NNNNNR..." the ready reply
  // starts the count again.
  const Case cases[] = {
      {"NNNNNN", "server not ready for 60s (database slow)", true},
      {"NNNNMM", "server not ready for 60s (database slow)", true},
      {"NNNNM", "", true},
      {"NNNNNM", "server not ready for 60s (database slow)", true},
      {"NNNNNRNNNNN", "", true},
      {"NNNNNRNNNNNN", "server not ready for 60s (database slow)", true},
      {"NNMNN", "", true},  // a failed probe does not reset the not-ready count...
      {"NNMNNN", "server not ready for 60s (database slow)", true},
      {"MMRMM", "", false},  // ...but any reply resets the failed ones
      {"MMM", "server unresponsive for 30s", false},
      {"RMMRMMM", "server unresponsive for 30s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    MonitorRig rig;
    auto& child = rig.launcher->last();
    rig.play(c.script, slow);
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(rig.replacements().empty());
      EXPECT_TRUE(child.signals.empty());
      EXPECT_EQ(rig.phase().kind, Kind::running);
      continue;
    }
    EXPECT_EQ(rig.replacements(), std::vector<std::string>{c.reason});
    // A server that still answers gets SIGTERM and a chance to finish its work. One that has
    // stopped answering is not expected to react to that and gets SIGKILL at once.
    EXPECT_EQ(child.signals, std::vector<int>{c.gently ? SIGTERM : SIGKILL});
    EXPECT_NE(rig.serverLog().find(std::string("=== app: ") + c.reason + "; restarting it ===\n"),
              std::string::npos);
    EXPECT_TRUE(rig.systemLog->contains(std::string("Quillmere: ") + c.reason + "; restarting it"));
    rig.run();
    EXPECT_EQ(rig.phase(), ServerPhase::starting(
                               c.gently ? "The server got stuck; restarting it\u2026"
                                        : "The server stopped answering; restarting it\u2026"));
    const auto probes = rig.prober->calls.size();
    rig.advance(30s);
    // The replaced child's end is counted like a crash, so the new launch comes after the usual
    // delay.
    EXPECT_EQ(rig.launcher->launches.size(), 2u) << "restarted within the budget";
    // New probes show that the monitor also watches the new child.
    EXPECT_GT(rig.prober->calls.size(), probes);
  }
}

TEST(Supervisor, TheNotReadyReasonNamesAGitCommandRunningForASecondOrMore) {
  // The seconds are cut, not rounded, so 200.7 reads as 200. With 0.9 nothing whole is left and
  // the part about the command is dropped. The reply has no reasons, so the general text about
  // database queries stands before it.
  for (const auto& [secs, tail] :
       {std::pair{200.7, "; oldest git/ssh command running 200s"}, std::pair{0.9, ""}}) {
    MonitorRig rig;
    rig.play("NNNNNN", {{"ready", false}, {"oldest_command_secs", secs}});
    EXPECT_EQ(rig.replacements(),
              std::vector<std::string>{std::string("server not ready for 60s (not answering "
                                                   "database queries") +
                                       tail + ")"});
  }
}

TEST(Supervisor, TheMonitorIntervalComesFromTheTestSwitchAndRoundsHalvesUp) {
  {
    // The limits are numbers of turns, not fixed times: three turns of 2.5 s give 7.5 s, which the
    // text rounds up to 8. Below, six turns give 15 s, which needs no rounding.
    MonitorRig rig(Vars{{"VELDMARK_APP_HEALTH_INTERVAL", "2.5"}});
    rig.play("MMM", {}, 2500ms);
    EXPECT_EQ(rig.replacements(), std::vector<std::string>{"server unresponsive for 8s"});
  }
  {
    MonitorRig rig(Vars{{"VELDMARK_APP_HEALTH_INTERVAL", "2.5"}});
    rig.play("NNNNNN", {{"ready", false}}, 2500ms);
    EXPECT_EQ(rig.replacements(), std::vector<std::string>{
                                      "server not ready for 15s (not answering database queries)"});
  }
}

TEST(Supervisor, AGentleReplacementKillsThatChildSixSecondsLaterOnlyIfItStillRuns) {
  {
    MonitorRig rig;
    // The switch affects children launched from now on, so the running one still ends on SIGTERM.
    rig.launcher->childrenEndOnTerm = false;
    // The first child was launched before the switch: make a new one that ignores SIGTERM.
    rig.launcher->last().exit(1);
    // One second is the delay after the first crash, so the second child is up when this returns.
    rig.advance(1s);
    ASSERT_EQ(rig.launcher->launches.size(), 2u);
    auto& child = rig.launcher->last();
    rig.play("NNNNNN", {{"ready", false}});
    ASSERT_EQ(child.signals, std::vector<int>{SIGTERM});
    // The six seconds are measured from the SIGTERM itself, not from the phase change or the start
    // of the script.
    const SteadyTime termAt = child.signalTimes[0];
    rig.advance(6s - 1ns);
    EXPECT_EQ(child.signals.size(), 1u);
    rig.advance(1ns);
    ASSERT_EQ(child.signals, (std::vector<int>{SIGTERM, SIGKILL}));
    EXPECT_EQ(seconds(child.signalTimes[1], termAt), 6.0);
    rig.run();
    EXPECT_EQ(rig.phase().text, "The server got stuck; restarting it\u2026");
  }
  {
    MonitorRig rig;
    // This child ends on SIGTERM, which leaves a delayed SIGKILL with nothing to do.
    auto& first = rig.launcher->last();
    rig.play("NNNNNN", {{"ready", false}});
    ASSERT_FALSE(first.running());
    rig.advance(1s);
    ASSERT_EQ(rig.launcher->launches.size(), 2u);
    auto& second = rig.launcher->last();
    // With the second that has passed already, this reaches the moment at which the SIGKILL would
    // be due. It is meant for the first child alone and must not hit the current one.
    rig.advance(5s);
    EXPECT_EQ(first.signals, std::vector<int>{SIGTERM}) << "no SIGKILL for a child that ended";
    EXPECT_TRUE(second.signals.empty()) << "nor for the one that replaced it";
  }
}

TEST(Supervisor, AnAdoptedServerIsNeverReplacedAndFailsWhenItStopsAnswering) {
  SupervisorRig rig;
  rig.prober->queued = {testing::healthy({{"repos", 3}})};
  rig.controller->start();
  rig.run();
  ASSERT_EQ(rig.phase().kind, Kind::conflict);
  // Adopting turns the conflict into the external phase by means of the reply that came with it.
  rig.controller->adoptExternal();
  rig.run();
  EXPECT_EQ(rig.phase().kind, Kind::external);
  EXPECT_EQ(rig.controller->summary(), "Using another Quillmere on localhost:8788");
  EXPECT_EQ(rig.controller->reachablePort(), 8788);
  // Eight replies cover 80 seconds, well beyond the 60 after which a child of ours would be
  // replaced.
  for (int i = 0; i < 8; ++i) rig.prober->queued.push_back(testing::healthy({{"ready", false}}));
  rig.advance(80s);
  // The monitor does take over the new reply into the phase, but does nothing more about it.
  EXPECT_EQ(rig.phase(),
            ServerPhase::external(*ServerHealth::decode(testing::healthBody({{"ready", false}}))));
  EXPECT_TRUE(rig.traceOf("replace").empty());
  EXPECT_FALSE(rig.controller->needsRestart()) << "not ours to restart";
  rig.advance(30s);  // three failed probes
  EXPECT_EQ(rig.phase(), ServerPhase::failed(ServerFailure::other(
                             "The Quillmere server on port 8788 stopped responding.")));
  EXPECT_TRUE(rig.launcher->launches.empty());

  // Adopting needs a reply to adopt.
  SupervisorRig foreign;
  // Something that does not speak HTTP holds the port, so the conflict has no reply, and
  // adoptExternal() leaves the phase as it is.
  foreign.prober->queued = {testing::notHttp()};
  foreign.controller->start();
  foreign.run();
  foreign.controller->adoptExternal();
  foreign.run();
  EXPECT_EQ(foreign.phase(), ServerPhase::conflict(std::nullopt));
}

TEST(Supervisor, StopEndsTheChildWithSigtermAndSigkillAfterSixSeconds) {
  for (const bool endsOnTerm : {true, false}) {
    SCOPED_TRACE(endsOnTerm);
    SupervisorRig rig;
    rig.launcher->childrenEndOnTerm = endsOnTerm;
    rig.startRunning();
    auto& child = rig.launcher->last();
    // stop() is a coroutine. It advances only as the executor runs, and the handle tells whether
    // it has finished.
    auto stop = spawn(rig.exec, rig.controller->stop());
    rig.run();
    EXPECT_EQ(child.signals, std::vector<int>{SIGTERM});
    if (!endsOnTerm) {
      rig.advance(6s - 1ns);
      EXPECT_FALSE(stop.done());
      // The phase stays at running until the child is gone, so idle never stands for a server that
      // is still shutting down.
      EXPECT_EQ(rig.phase().kind, Kind::running);
      rig.advance(1ns);
      EXPECT_EQ(child.signals, (std::vector<int>{SIGTERM, SIGKILL}));
    } else {
      rig.advance(50ms);
    }
    rig.run();
    EXPECT_TRUE(stop.done());
    EXPECT_EQ(rig.phase(), ServerPhase::idle());
    // Without a child, no changed setting can ask for a restart.
    EXPECT_FALSE(rig.controller->launchedSignature());
    // A minute is longer than every restart delay, so a planned restart would have shown itself.
    rig.advance(60s);
    EXPECT_EQ(rig.launcher->launches.size(), 1u) << "an end while stopping is no crash";
    EXPECT_EQ(rig.phaseTrace().back(), "idle\tServer stopped");
  }
}

// The rig begins idle, and stopping sets idle once more. Subscribers are told again, while the
// trace records real changes only and stays empty.
TEST(Supervisor, AnEqualPhaseReachesSubscribersButNotTheTrace) {
  SupervisorRig rig;
  ASSERT_EQ(rig.delivered.size(), 1u) << "the current phase at subscription";
  auto stop = spawn(rig.exec, rig.controller->stop());
  rig.run();
  EXPECT_EQ(rig.delivered.size(), 2u);
  EXPECT_EQ(rig.delivered.back().phase, ServerPhase::idle());
  EXPECT_TRUE(rig.phaseTrace().empty());
}

TEST(Supervisor, StopKeepsAnAdoptedServer) {
  SupervisorRig rig;
  rig.prober->queued = {testing::healthy()};
  rig.controller->start();
  rig.run();
  rig.controller->adoptExternal();
  rig.run();
  // Stopping ends only a child of ours. The adopted server belongs to somebody else, so it gets no
  // signal and the phase stays external.
  auto stop = spawn(rig.exec, rig.controller->stop());
  rig.run();
  EXPECT_EQ(rig.phase().kind, Kind::external);
  const auto probes = rig.prober->calls.size();
  // Ten turns of the monitor would fall into this time.
  rig.advance(100s);
  EXPECT_EQ(rig.prober->calls.size(), probes) << "its monitor was stopped";
}

TEST(Supervisor, StopDuringTheShellWaitLeavesIdleAndRestartRunsOneSequence) {
  SupervisorRig rig;
  // The shell's answer is held back, so the stop arrives in the middle of the start sequence.
  rig.loginShell.immediate = false;
  rig.answerWhileChildRuns();
  rig.controller->start();
  rig.run();
  ASSERT_EQ(rig.loginShell.pending.size(), 1u);
  auto stop = spawn(rig.exec, rig.controller->stop());
  rig.run();
  EXPECT_EQ(rig.phase(), ServerPhase::idle());
  // The answer comes after the stop. The abandoned sequence must not wake up on it and launch a
  // server that nobody wants.
  rig.loginShell.completeAll();
  rig.advance(10s);
  EXPECT_TRUE(rig.launcher->launches.empty());
  EXPECT_EQ(rig.phase(), ServerPhase::idle());

  // Remembers the length of the trace, so the comparison below covers only what the restart adds.
  // A second sequence at the same time would add lines of its own.
  const auto traced = rig.phaseTrace().size();
  rig.loginShell.immediate = true;
  rig.controller->restart();
  rig.advance(1s);
  EXPECT_EQ(rig.launcher->launches.size(), 1u);
  const auto after = rig.phaseTrace();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(traced), after.end()),
            (std::vector<std::string>{kChecking, kStarting, "running\tRunning on localhost:8788"}));
}

TEST(Supervisor, StopDuringAnOrphanWaitLeavesIdleWithoutALaterConflict) {
  // False keeps the supervisor in the probes for the port, true takes it on to the checks for the
  // exit. The stop has to break off either wait.
  for (const bool portFrees : {false, true}) {
    SCOPED_TRACE(portFrees ? "waiting for the exit" : "waiting for the port");
    OrphanRig rig;
    rig.portFreesOnTerm = portFrees;
    rig.orphan->endsOnTerm = false;
    rig.controller->start();
    rig.advance(1s);
    ASSERT_EQ(rig.phase().text, "Waiting for the previous server to exit\u2026");
    auto stop = spawn(rig.exec, rig.controller->stop());
    rig.run();
    EXPECT_EQ(rig.phase(), ServerPhase::idle());
    const auto probes = rig.prober->calls.size();
    const auto checks = rig.orphan->exitChecks.size();
    // Ten seconds go beyond the six after which either wait would have ended in a conflict.
    rig.advance(10s);
    EXPECT_EQ(rig.phase(), ServerPhase::idle()) << "no conflict over the idle a stop set";
    EXPECT_EQ(rig.prober->calls.size(), probes);
    EXPECT_EQ(rig.orphan->exitChecks.size(), checks);

    // The orphan is gone and has its SIGTERM on record, so with the port set to free the next
    // probe is refused. The restart then takes the plain path, without a waiting phase.
    rig.orphan->alive = false;
    rig.portFreesOnTerm = true;
    const auto traced = rig.phaseTrace().size();
    rig.controller->restart();
    rig.run();
    EXPECT_EQ(rig.launcher->launches.size(), 1u);
    const auto after = rig.phaseTrace();
    EXPECT_EQ(
        std::vector<std::string>(after.begin() + static_cast<long>(traced), after.end()),
        (std::vector<std::string>{kChecking, kStarting, "running\tRunning on localhost:8788"}));
  }
}

// Here a child survives even SIGKILL for a while. Its end is reported when a newer child has taken
// its place, and it must count neither as a crash of the new one nor as a reason to restart.
TEST(Supervisor, TheLateEndOfAChildThatIsNoLongerCurrentIsIgnored) {
  SupervisorRig rig;
  rig.launcher->childrenEndOnTerm = false;
  rig.launcher->childrenEndOnKill = false;
  // The old child outlives its SIGKILL here: only the first probe of each
  // sequence finds the port free.
  rig.prober->answer = [](const ProbeCall&) { return testing::healthy(); };
  // The check before the launch uses up this refusal, and the poll after it gets the healthy
  // answer, so the server runs at once.
  rig.prober->queued = {testing::refused()};
  rig.controller->start();
  rig.run();
  auto& old = rig.launcher->last();
  rig.prober->queued = {testing::refused()};
  rig.controller->restart();
  // The stop within the restart waits its full six seconds for the old child before it goes on.
  rig.advance(6s);
  ASSERT_EQ(old.signals, (std::vector<int>{SIGTERM, SIGKILL}));
  rig.run();
  ASSERT_EQ(rig.launcher->launches.size(), 2u) << "the restart launched a new child";
  ASSERT_EQ(rig.phase().kind, Kind::running);
  const auto traced = rig.phaseTrace().size();
  old.end({Termination::Reason::signal, 9});
  // This is longer than any restart delay and covers three turns of the monitor, so a wrong
  // reaction to the late end would be seen.
  rig.advance(30s);
  EXPECT_EQ(rig.phase().kind, Kind::running);
  EXPECT_EQ(rig.phaseTrace().size(), traced);
  EXPECT_EQ(rig.launcher->launches.size(), 2u);
  EXPECT_TRUE(rig.launcher->last().running());
}

// Quitting has a path of its own: the signal goes out within the call, and the caller learns of
// the end through a callback. The phase is not set to idle on the way.
TEST(Supervisor, StopForQuitEndsTheChildAndCompletesOnTheExecutorWithThePhaseUnchanged) {
  SupervisorRig rig;
  rig.startRunning();
  auto& child = rig.launcher->last();
  bool completed = false;
  rig.controller->stopForQuit([&] { completed = true; });
  EXPECT_EQ(child.signals, std::vector<int>{SIGTERM});
  // The callback must wait for the executor, so a caller can finish its own work after the call
  // without being re-entered.
  EXPECT_FALSE(completed) << "never inside the call";
  // No virtual time is moved here; each round runs only what is ready, until the completion has
  // arrived.
  ASSERT_TRUE(qm::testing::eventually([&] {
    rig.run();
    return completed;
  }));
  EXPECT_EQ(rig.phase().kind, Kind::running);
  rig.advance(60s);
  EXPECT_EQ(rig.launcher->launches.size(), 1u) << "its end is no crash";
  // The two probes are those of the start, the check and the first poll.
  EXPECT_EQ(rig.prober->callsTo("/api/health").size(), 2u) << "the monitor was stopped";

  // With no child there is nothing to wait for, yet the completion still comes through the
  // executor and not from within the call.
  SupervisorRig idle;
  bool idleCompleted = false;
  idle.controller->stopForQuit([&] { idleCompleted = true; });
  EXPECT_FALSE(idleCompleted);
  idle.run();
  EXPECT_TRUE(idleCompleted);
}

TEST(Supervisor, ChangedSettingsMakeARunningChildNeedARestart) {
  SupervisorRig rig;
  rig.startRunning();
  EXPECT_FALSE(rig.controller->needsRestart());
  // The zoom is not part of the server's environment, so its signature stays the same and the
  // child can go on.
  rig.settings->pageZoom.set(1.25);
  EXPECT_FALSE(rig.controller->needsRestart());
  // This setting reaches the server as a variable, so the running child now has an outdated
  // environment.
  rig.settings->indexingEnabled.set(false);
  EXPECT_TRUE(rig.controller->needsRestart());
  rig.controller->restart();
  rig.advance(1s);
  EXPECT_EQ(rig.launcher->launches.size(), 2u);
  // The signals of the stop went to the old child; the new one has received none.
  EXPECT_EQ(rig.launcher->last().signals, std::vector<int>{});
  EXPECT_EQ(rig.launcher->launches[1].request.environment.at("VELDMARK_INDEX_ENABLED"), "false");
  EXPECT_FALSE(rig.controller->needsRestart());
}

TEST(Supervisor, AnExtraBindBeyondLoopbackIsHonouredWithAWarningInTheServerLog) {
  for (const std::string bind : {"0.0.0.0:9000", "127.0.0.1:9000"}) {
    SCOPED_TRACE(bind);
    SupervisorRig rig;
    // The user's extra variables override the address that the app would set by itself.
    rig.settings->extraEnvironment.set("VELDMARK_BIND=" + bind);
    rig.startRunning();
    ASSERT_EQ(rig.launcher->launches.size(), 1u);
    EXPECT_EQ(rig.launcher->launches[0].request.environment.at("VELDMARK_BIND"), bind);
    // Probing still follows the port setting and not the extra address, so the two can differ.
    EXPECT_EQ(rig.prober->calls.back().port, 8788) << "the settings' port is still probed";
    const std::string warning =
        "=== app: warning: the server listens on " + bind + ", beyond this machine ===\n";
    EXPECT_EQ(rig.serverLog().find(warning) != std::string::npos, bind.starts_with("0.0.0.0"));
  }
}

TEST(Supervisor, TheBaseAddressAndThePortFollowTheSettingsAtEachStart) {
  SupervisorRig rig;
  // The new value is only stored at first. The controller takes it over when a sequence begins, so
  // its address does not change under a server that still listens on the old port.
  rig.settings->port.set(9123);
  EXPECT_EQ(rig.controller->port(), 8788) << "read at the start of a sequence";
  rig.startRunning();
  EXPECT_EQ(rig.controller->port(), 9123);
  EXPECT_EQ(rig.controller->baseURL(), "http://localhost:9123");
  EXPECT_EQ(rig.prober->calls.front().port, 9123);
  // The address to bind to and the address to reach the server at are both derived from the one
  // port setting.
  EXPECT_EQ(rig.launcher->launches[0].request.environment.at("VELDMARK_BIND"), "127.0.0.1:9123");
}

TEST(Supervisor, ADestroyedSupervisorIsNeverResumed) {
  auto rig = std::make_unique<SupervisorRig>();
  // The child ignores SIGTERM, so the stop below is still waiting when the controller goes away.
  rig->launcher->childrenEndOnTerm = false;
  rig->startRunning();
  // Copies of the executor and the launcher are kept, so the test can go on driving both after the
  // controller is destroyed.
  auto exec = rig->exec;
  auto launcher = rig->launcher;
  auto stop = spawn(exec, rig->controller->stop());
  // Runs the stop up to its first wait. That leaves a suspended coroutine which would touch the
  // controller if it were resumed later.
  exec->runReady();
  rig->controller.reset();
  // Its tasks, timers and the child's end find nothing to act on.
  launcher->last().exit(1);
  // Two minutes pass every stop timeout, restart delay and monitor turn that the destroyed
  // controller could have left behind.
  exec->advance(120s);
  EXPECT_EQ(launcher->launches.size(), 1u);
}

}  // namespace
}  // namespace qm::desktop
