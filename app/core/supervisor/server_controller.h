#pragma once
// ServerController: the app's one supervisor of quillmere-server. It finds out
// what answers on the server port, ends a server of ours that an earlier run of
// the app left behind, launches the server with the environment built here,
// waits for its first healthy answer, watches it with health probes, replaces a
// stuck or silent one, restarts a crashed one within a budget (five ends in two
// minutes give up), turns the fatal exit statuses 4, 5 and 6 into failures, and
// stops the server on request and at quit. It tells the rest of the app what it
// is doing only through its published phase.
//
// It composes four parts, each with its own file: ServerProbe (what answers on
// the port, orphans), ServerLaunch (folders, server.log, the launcher),
// HealthMonitor (the periodic probe and its counting) and ServerStop (SIGTERM,
// the wait, SIGKILL). The controller holds the state of the run: the phase, the
// child, the restart budget and the tasks.
//
// Threads: everything here runs on the main executor's thread, except
// stopForQuit's wait (a thread of its own) and the launcher's report of a
// child's end (handed to the main executor at once). Its tasks are owned by it:
// destroying it destroys them where they wait, so none resumes into it.
//
// Signals reach only processes it can name for their whole life: its own child
// through the child's pidfd, an orphan through a pidfd taken before the signal.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/environment.h"
#include "core/runtime/executor.h"
#include "core/supervisor/launcher.h"
#include "core/supervisor/prober.h"
#include "core/supervisor/process_inspector.h"
#include "core/runtime/published.h"
#include "core/data/rename_migration.h"
#include "core/supervisor/health_monitor.h"
#include "core/supervisor/server_launch.h"
#include "core/supervisor/server_phase.h"
#include "core/supervisor/server_probe.h"
#include "core/supervisor/server_stop.h"
#include "core/supervisor/login_shell_environment.h"
#include "core/runtime/task.h"

namespace qm::desktop {

class AppSettings;
class Paths;
class TestHooks;

// The server's default log filter: its own targets at info, its HTTP layer at warn.
inline constexpr std::string_view kDefaultServerLogFilter = "veld_mark=info,veld_mark::http=warn";

class ServerController : public std::enable_shared_from_this<ServerController> {
 public:
  using Environment = std::map<std::string, std::string>;
  using Phase = ServerPhase;
  using Health = ServerHealth;
  using Failure = ServerFailure;

  // Everything the supervisor works with. createForApp() fills it with the
  // real parts; tests hand in fakes and folders of their own.
  struct Setup {
    std::shared_ptr<Executor> executor;
    const Paths* paths = nullptr;
    const TestHooks* hooks = nullptr;
    AppSettings* settings = nullptr;
    EnvironmentSnapshot inherited;  // the base of the server's environment
    pid_t ownPid = 0;               // VELDMARK_PARENT_PID, never signalled as an orphan
    std::shared_ptr<Prober> prober;
    std::shared_ptr<Launcher> launcher;
    std::shared_ptr<ProcessInspector> inspector;
    // Resolves the login shell's values away from the main thread and calls
    // back once, from any thread.
    std::function<void(std::function<void(LoginShellEnvironment::Resolved)>)> resolveLoginShell;
    // The earlier identities' folder move, repeated before every launch.
    std::function<std::optional<RenameMigration::StillRunning>()> moveFormerData;
    // The sentence closing the newer-data text (newerDataAdvice()).
    std::string newerDataAdvice;
  };

  static std::shared_ptr<ServerController> create(Setup setup);
  // The app's supervisor over the real parts: the HTTP prober, the POSIX
  // launcher, the /proc inspector, and the login shell resolved on a thread of
  // its own. The four objects given must outlive it.
  static std::shared_ptr<ServerController> createForApp(std::shared_ptr<Executor> executor,
                                                        const Paths& paths, const TestHooks& hooks,
                                                        AppSettings& settings,
                                                        LoginShellEnvironment& loginShell);
  // A resolveLoginShell that runs `loginShell.resolve()` on a thread of its own.
  static std::function<void(std::function<void(LoginShellEnvironment::Resolved)>)>
  loginShellResolver(LoginShellEnvironment& loginShell);

  ~ServerController();
  ServerController(const ServerController&) = delete;
  ServerController& operator=(const ServerController&) = delete;

  // --- state, main thread ---
  const Phase& phase() const { return phase_.get(); }
  // The current phase at once (posted), then every assigned one, equal or not.
  [[nodiscard]] Subscription subscribePhase(std::function<void(const Phase&)> fn) {
    return phase_.subscribe(std::move(fn));
  }
  // The signature of the environment the running child was launched with.
  const std::optional<std::string>& launchedSignature() const { return launchedSignature_.get(); }
  [[nodiscard]] Subscription subscribeLaunchedSignature(
      std::function<void(const std::optional<std::string>&)> fn) {
    return launchedSignature_.subscribe(std::move(fn));
  }
  // The port probed and given to the server; read from the settings at every start.
  std::int64_t port() const { return port_; }
  std::string summary() const { return phase().summary(port_); }
  // "http://localhost:<port>", no trailing slash.
  std::string baseURL() const { return "http://localhost:" + std::to_string(port_); }
  // Running a child launched with settings that have changed since.
  bool needsRestart() const;
  // The port while a server of ours is reachable (running or external).
  std::optional<std::int64_t> reachablePort() const;
  Failure::Context failureContext() const;

  // --- operations, main thread ---
  // Begins a start sequence unless one runs or a child of ours exists.
  void start();
  // Ends the child and all supervision; the phase ends idle (external stays
  // external when no child of ours runs). SIGTERM first, SIGKILL when the child
  // still runs 6 seconds later. The returned task touches the supervisor only
  // before its first wait; a caller cancelled meanwhile stops waiting, but the
  // child is still ended.
  Task<void> stop();
  // stop(), then the end of a start sequence still finishing: a start() after it
  // begins a new sequence instead of being a no-op.
  Task<void> stopSettled();
  // Ends supervision and the child without waiting on the main thread, then
  // posts `completion` to the main executor. The phase is left as it is.
  void stopForQuit(std::function<void()> completion);
  // stop(), then the end of a start sequence still finishing, then an emptied
  // restart budget and start(). Returns at once.
  void restart();
  // Uses the server of ours that holds the port (phase conflict with a reply).
  void adoptExternal();

  // --- building blocks, exposed for their own tests ---
  // The whole environment of the server process: the inherited one, then the
  // login shell's PATH and SSH_AUTH_SOCK, the fixed VELDMARK_ settings from the
  // paths and settings, VELDMARK_LOG unless inherited, and last the user's extra
  // lines, which override everything before them.
  static Environment environment(const EnvironmentSnapshot& inherited,
                                 const LoginShellEnvironment::Resolved& loginShell,
                                 const Paths& paths, const AppSettings& settings, long parentPid);

  // The sorted NAME=value lines of the VELDMARK_ entries but VELDMARK_PARENT_PID,
  // joined by line feeds.
  static std::string signature(const Environment& environment);

 private:
  explicit ServerController(Setup setup);

  SteadyTime now() const { return executor_->now(); }

  Task<void> runStart();
  Task<void> startNow();
  Task<bool> waitForExit(std::shared_ptr<PinnedProcess> process, std::chrono::nanoseconds limit);
  Launcher::Result launch(const Environment& environment);
  void startMonitor(bool owned);
  void replace(const std::shared_ptr<ChildProcess>& child, const std::string& reason, bool gently);
  void exited(std::uint64_t launch, Termination end);
  Task<void> conflictAfterAddressInUse();
  Task<void> restartAfter(std::chrono::nanoseconds delay);
  void settle(const Failure& failure, int status);
  Task<void> stopNow(bool cancelStart);
  Task<void> awaitStopped(std::shared_ptr<ChildProcess> child, std::uint64_t startsAtStop);
  CallbackAwaiter<bool> stopFinished();
  Task<void> restartNow();
  void cancelSupervision(bool cancelStart);
  void setPhase(Phase phase);
  Environment buildEnvironment(const LoginShellEnvironment::Resolved& loginShell) const;

  Setup setup_;
  std::shared_ptr<Executor> executor_;
  ServerProbe probe_;
  ServerLaunch launch_;
  HealthMonitor health_;
  ServerStop stop_;

  Published<Phase> phase_;
  Published<std::optional<std::string>> launchedSignature_;
  std::int64_t port_;
  std::shared_ptr<ChildProcess> process_;
  std::uint64_t processLaunch_ = 0;  // which launch process_ came from
  std::uint64_t launches_ = 0;
  std::uint64_t startsBegun_ = 0;
  bool stopping_ = false;
  std::vector<SteadyTime> exits_;
  Task<void> monitor_;
  Task<void> startTask_;
  Task<void> backoff_;
  Task<void> addressInUse_;
  Task<void> stopWait_;
  std::shared_ptr<ChildProcess> stoppingChild_;
  Task<void> restartTask_;
  std::vector<Completion<bool>> stopWaiters_;
  std::optional<std::string> replacing_;
  std::optional<LoginShellEnvironment::Resolved> loginShell_;
};

// Seconds from a test switch as a duration, clamped to what a sleep can take.
std::chrono::nanoseconds secondsToDuration(double seconds);

}  // namespace qm::desktop
