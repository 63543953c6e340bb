#pragma once
// Fakes of the supervisor's ports on the manual executor's virtual clock, and a
// rig that builds a supervisor over them with real folders, settings, trace
// and server.log in a temporary home.
#include <signal.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/app_settings.h"
#include "core/runtime/executor.h"
#include "core/supervisor/launcher.h"
#include "core/platform/paths.h"
#include "core/supervisor/prober.h"
#include "core/supervisor/process_inspector.h"
#include "core/supervisor/server_controller.h"
#include "core/platform/test_hooks.h"
#include "tests/core/support/support.h"

namespace qm::desktop::testing {

using namespace std::chrono_literals;

// One answer of the fake prober: `outcome` after `after`; a request whose
// answer would come at or after its time-out fails with a time-out then.
struct FakeAnswer {
  HttpOutcome outcome;
  std::chrono::nanoseconds after{0};
};
FakeAnswer refused();
FakeAnswer silent();  // never answers: the request times out
FakeAnswer reply(int status, std::string body);
FakeAnswer notHttp();
// A health reply: {"ok":true} plus `fields` (which may replace "ok").
std::string healthBody(const nlohmann::json& fields = nlohmann::json::object());
FakeAnswer healthy(const nlohmann::json& fields = nlohmann::json::object());

struct ProbeCall {
  std::int64_t port = 0;
  std::string target;
  std::chrono::nanoseconds timeout{0};
  SteadyTime at;
};

class FakeProber final : public Prober {
 public:
  explicit FakeProber(std::shared_ptr<ManualExecutor> executor) : executor_(std::move(executor)) {}
  void get(std::int64_t port, std::string target, std::chrono::nanoseconds timeout,
           std::size_t bodyLimit, std::function<void(HttpOutcome)> done) override;

  // Decides each answer; refused when unset. Queued answers go first.
  std::function<FakeAnswer(const ProbeCall&)> answer;
  std::deque<FakeAnswer> queued;
  std::vector<ProbeCall> calls;
  std::vector<ProbeCall> callsTo(const std::string& target) const;

 private:
  std::shared_ptr<ManualExecutor> executor_;
};

class FakeChild final : public ChildProcess {
 public:
  FakeChild(pid_t pid, std::function<void(Termination)> onEnd, bool endsOnTerm, bool endsOnKill,
            std::shared_ptr<ManualExecutor> executor)
      : pid_(pid),
        onEnd_(std::move(onEnd)),
        endsOnTerm_(endsOnTerm),
        endsOnKill_(endsOnKill),
        executor_(std::move(executor)) {}
  pid_t pid() const override { return pid_; }
  bool running() const override { return running_; }
  // SIGKILL ends it by signal 9, SIGTERM with exit status 0, each unless the
  // child was made to outlast it (the test then ends it itself).
  void signal(int signo) override;
  // Ends it as the launcher's waiter would report.
  void end(Termination how);
  void exit(int status) { end({Termination::Reason::exit, status}); }

  std::vector<int> signals;
  std::vector<SteadyTime> signalTimes;

 private:
  pid_t pid_;
  std::function<void(Termination)> onEnd_;
  bool endsOnTerm_;
  bool endsOnKill_;
  // Weak: the executor's timers may hold this child (a delayed SIGKILL).
  std::weak_ptr<ManualExecutor> executor_;
  bool running_ = true;
};

class FakeLauncher final : public Launcher {
 public:
  struct Record {
    LaunchRequest request;
    SteadyTime at;
    std::shared_ptr<FakeChild> child;
  };
  explicit FakeLauncher(std::shared_ptr<ManualExecutor> executor)
      : executor_(std::move(executor)) {}
  Result launch(const LaunchRequest& request, std::function<void(Termination)> onEnd) override;

  std::optional<std::string> failWith;
  bool childrenEndOnTerm = true;
  bool childrenEndOnKill = true;
  std::vector<Record> launches;
  FakeChild& last() { return *launches.back().child; }

 private:
  std::shared_ptr<ManualExecutor> executor_;
};

// A process the supervisor did not start, as the fake inspector shows it.
struct FakeProcess {
  std::string exe = "quillmere-server";
  pid_t ppid = 1;
  std::optional<std::string> parentVar;
  bool alive = true;
  bool endsOnTerm = true;
  std::vector<int> signals;
  std::vector<SteadyTime> exitChecks;
};

class FakeInspector final : public ProcessInspector {
 public:
  explicit FakeInspector(std::shared_ptr<ManualExecutor> executor)
      : executor_(std::move(executor)) {}
  std::optional<std::string> executableName(pid_t pid) const override;
  std::optional<pid_t> parentPid(pid_t pid) const override;
  std::optional<std::string> environmentValue(pid_t pid, std::string_view name) const override;
  std::unique_ptr<PinnedProcess> pin(pid_t pid) const override;

  std::map<pid_t, std::shared_ptr<FakeProcess>> processes;
  mutable std::vector<pid_t> pinned;

 private:
  std::shared_ptr<ManualExecutor> executor_;
};

// The login shell's values, handed over at once or when the test says.
class FakeLoginShell {
 public:
  std::function<void(std::function<void(LoginShellEnvironment::Resolved)>)> resolver();
  void completeAll();

  bool immediate = true;
  LoginShellEnvironment::Resolved result{"/login/bin:/usr/bin:/bin", std::nullopt};
  std::vector<std::function<void(LoginShellEnvironment::Resolved)>> pending;
};

// A supervisor over the fakes, on an isolated data folder with the trace on.
struct SupervisorRig {
  explicit SupervisorRig(const Vars& hookVars = {});
  ~SupervisorRig();

  HomeFixture home;
  std::filesystem::path data = home.dir / "run";
  std::filesystem::path binary = home.dir / "bin/quillmere-server";
  std::shared_ptr<ManualExecutor> exec = ManualExecutor::create();
  EnvironmentSnapshot env;
  TestHooks hooks;
  Paths paths;
  std::unique_ptr<AppSettings> settings;
  std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>(exec);
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>(exec);
  std::shared_ptr<FakeInspector> inspector = std::make_shared<FakeInspector>(exec);
  FakeLoginShell loginShell;
  std::optional<RenameMigration::StillRunning> formerStillRunning;
  std::shared_ptr<LogRecorder> systemLog = LogRecorder::install();
  std::shared_ptr<ServerController> controller;
  SteadyTime t0;

  // Every phase delivered to a subscriber, with the virtual time it came.
  struct Delivery {
    double at;  // seconds since t0
    ServerPhase phase;
  };
  std::vector<Delivery> delivered;
  Subscription subscription;

  void run() { exec->runReady(); }
  void advance(std::chrono::nanoseconds d) { exec->advance(d); }
  double elapsed() const;
  // Health replies of ours while the newest child runs, refused otherwise.
  void answerWhileChildRuns(const nlohmann::json& health = nlohmann::json::object());
  // Starts, answering as answerWhileChildRuns, and runs until the child answers.
  void startRunning(const nlohmann::json& health = nlohmann::json::object());
  // "tag\tsummary[\tmessage]" of each phase line of the trace, in order.
  std::vector<std::string> phaseTrace() const;
  std::vector<std::string> traceOf(const std::string& category) const;
  std::string serverLog() const;
  const ServerPhase& phase() const { return controller->phase(); }
  // The phases delivered, as "tag: summary", from `from` on.
  std::vector<std::string> deliveredSince(std::size_t from) const;
};

}  // namespace qm::desktop::testing
