// ServerController: the supervisor's state of the run (start sequence,
// orphans, replacement, restarts and fatal ends, stop) over its four parts.
#include "core/supervisor/server_controller.h"

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "core/platform/app_info.h"
#include "core/settings/app_settings.h"
#include "core/supervisor/beast_prober.h"
#include "core/supervisor/linux_processes.h"
#include "core/platform/paths.h"
#include "core/platform/system_log.h"
#include "core/platform/test_hooks.h"

namespace qm::desktop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstProbe = 1500ms;
constexpr auto kExitCheckEvery = 100ms;
// Applied twice in a row, to the port and then to the process, so an orphan can hold up a start
// for about 12 s.
constexpr auto kOrphanWait = 6s;
constexpr auto kStartPollEvery = 100ms;
constexpr auto kPreparingAfter = 10s;
constexpr auto kBudgetWindow = 120s;
constexpr std::size_t kBudget = 5;

const char* const kWaitingForOrphan = "Waiting for the previous server to exit\u2026";
const char* const kStartingServer = "Starting the server\u2026";
const char* const kPreparing = "Preparing the database\u2026";
const char* const kStuck = "The server got stuck; restarting it\u2026";
const char* const kSilent = "The server stopped answering; restarting it\u2026";

// Truncates first because "%.0f" alone rounds: 2.9 gives "2", not "3".
std::string wholeSeconds(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(seconds));
  return buf;
}

}  // namespace

std::chrono::nanoseconds secondsToDuration(double seconds) {
  // A sleep of more than three years is no test value anyone means.
  constexpr double kMax = 1e8;
  // Written as a negation so that NaN, which fails the comparison, gives zero too. The cap keeps
  // the product at 1e17 ns, well inside 64 bits.
  if (!(seconds > 0)) return {};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, kMax) * 1e9));
}

// ---- creation ----

std::shared_ptr<ServerController> ServerController::create(Setup setup) {
  return std::shared_ptr<ServerController>(new ServerController(std::move(setup)));
}

ServerController::ServerController(Setup setup)
    : setup_(std::move(setup)),
      executor_(setup_.executor),
      probe_(executor_, setup_.prober, setup_.inspector, setup_.ownPid),
      launch_(*setup_.paths, setup_.launcher),
      health_(probe_),
      stop_(executor_),
      phase_(executor_, Phase::idle()),
      launchedSignature_(executor_, std::nullopt),
      port_(setup_.settings->port.get()) {}

ServerController::~ServerController() = default;

// resolve() may block for seconds on the shell, so it runs on a detached thread, and `done` is
// called there. The reference is kept, so loginShell must outlive that thread.
std::function<void(std::function<void(LoginShellEnvironment::Resolved)>)>
ServerController::loginShellResolver(LoginShellEnvironment& loginShell) {
  return [&loginShell](std::function<void(LoginShellEnvironment::Resolved)> done) {
    std::thread([&loginShell, done = std::move(done)] { done(loginShell.resolve()); }).detach();
  };
}

// Paths, hooks and settings are kept by address, so they must outlive the controller.
std::shared_ptr<ServerController> ServerController::createForApp(
    std::shared_ptr<Executor> executor, const Paths& paths, const TestHooks& hooks,
    AppSettings& settings, LoginShellEnvironment& loginShell) {
  Setup s;
  s.executor = std::move(executor);
  s.paths = &paths;
  s.hooks = &hooks;
  s.settings = &settings;
  s.inherited = EnvironmentSnapshot::process();
  s.ownPid = ::getpid();
  s.prober = std::make_shared<BeastProber>();
  s.launcher = std::make_shared<PosixLauncher>();
  s.inspector = std::make_shared<ProcInspector>();
  s.resolveLoginShell = loginShellResolver(loginShell);
  s.moveFormerData = [&paths, &hooks] { return RenameMigration(paths, hooks).moveFormerData(); };
  std::error_code ec;
  const fs::path running = fs::read_symlink("/proc/self/exe", ec);
  const std::string installed(build::kInstalledProgram);
  s.newerDataAdvice = newerDataAdvice(running.string(), installed, fs::exists(installed, ec));
  return create(std::move(s));
}

// ---- state ----

void ServerController::setPhase(Phase phase) {
  // Compared before set() overwrites the old value; a repeated phase is stored but leaves no trace
  // line.
  const bool changed = !(phase == phase_.get());
  phase_.set(std::move(phase));
  if (!changed) return;
  const Phase& now = phase_.get();
  std::string line = now.tag() + "\t" + now.summary(port_);
  if (now.kind == Phase::Kind::failed && now.failure) {
    line += "\t" + now.failure->message(failureContext());
  }
  setup_.hooks->trace("phase", line);
}

ServerController::Failure::Context ServerController::failureContext() const {
  return {setup_.paths->abbreviated(setup_.paths->database().parent_path()),
          setup_.newerDataAdvice};
}

std::optional<std::int64_t> ServerController::reachablePort() const {
  const auto kind = phase().kind;
  if (kind == Phase::Kind::running || kind == Phase::Kind::external) return port_;
  return std::nullopt;
}

ServerController::Environment ServerController::buildEnvironment(
    const LoginShellEnvironment::Resolved& loginShell) const {
  return environment(setup_.inherited, loginShell, *setup_.paths, *setup_.settings, setup_.ownPid);
}

// Builds the environment a start would use now, from the current settings and the login shell
// values of the last start, and compares its signature with the launched one. No shell is run for
// this.
bool ServerController::needsRestart() const {
  if (phase().kind != Phase::Kind::running || !launchedSignature() || !loginShell_) return false;
  return *launchedSignature() != signature(buildEnvironment(*loginShell_));
}

// ---- start ----

void ServerController::start() {
  // Ignored while a sequence or a child exists, so two servers are not launched side by side. The
  // count raised next lets awaitStopped() see that a start came in while it waited.
  if (startTask_.valid() || process_) return;
  ++startsBegun_;
  startTask_ = spawn(executor_, runStart());
}

Task<void> ServerController::runStart() {
  co_await startNow();
  // Cleared only here, when the sequence has ended (cancelled or not): start()
  // does nothing until then, and restart() waits for it.
  startTask_ = Task<void>();
}

// Runs the steps in order: clear the port, check the program and the former data, get the login
// shell values, launch, poll until healthy. A stop can come in during a co_await, so the code
// tests for an empty result or asks cancelled() before it goes on; otherwise it could overwrite
// the phase the stop has set.
Task<void> ServerController::startNow() {
  port_ = setup_.settings->port.get();
  setPhase(Phase::starting("Checking port " + std::to_string(port_) + "\u2026"));
  const auto first = co_await probe_.health(port_, kFirstProbe);
  if (!first) co_return;
  const ServerProbe::Found found = ServerProbe::classify(*first);

  if (found.kind == ServerProbe::Found::Kind::veldmark) {
    const Health& h = *found.health;
    // A server that is not an orphan is left alone. The health kept in the phase is what lets
    // adoptExternal() take it over.
    if (!probe_.isOrphan(h)) {
      setPhase(Phase::conflict(h));
      co_return;
    }
    const auto pid = static_cast<pid_t>(*h.pid);
    std::shared_ptr<PinnedProcess> orphan = probe_.pin(pid);
    // Checked again once pinned: the id named in the reply may have been given
    // to another process since; from here on the pidfd names this one.
    if (orphan && !orphan->exited() && !probe_.isOrphanedServer(pid)) {
      setPhase(Phase::conflict(h));
      co_return;
    }
    setPhase(Phase::starting(kWaitingForOrphan));
    if (orphan) orphan->signal(SIGTERM);
    const auto freed = co_await probe_.waitForPortToFree(port_, kOrphanWait);
    const bool cancelledWhileFreeing = co_await cancelled();
    if (cancelledWhileFreeing || !freed) co_return;
    if (!*freed) {
      setPhase(Phase::conflict(h));
      co_return;
    }
    // A free port does not prove that the process has ended, and one still closing down may hold
    // the data the new server needs.
    if (orphan) {
      const auto gone = co_await waitForExit(orphan, kOrphanWait);
      const bool cancelledWhileExiting = co_await cancelled();
      if (cancelledWhileExiting || !gone) co_return;
      if (!*gone) {
        setPhase(Phase::conflict(h));
        co_return;
      }
    }
  } else if (found.kind == ServerProbe::Found::Kind::other) {
    setPhase(Phase::conflict(std::nullopt));
    co_return;
  }

  if (auto missing = launch_.missingServer()) {
    setPhase(Phase::failed(Failure::other(std::move(*missing))));
    co_return;
  }
  // Has to come before the launch, so that the server does not open its data while the former data
  // is still to be moved. A value means the former app is running and names it.
  if (auto still = setup_.moveFormerData()) {
    setPhase(Phase::failed(Failure::other(
        still->name +
        ", as Quillmere was called before, is still running and using your reviews in " +
        still->folder + ". Quit " + still->name + ", then choose Try Again to bring them over.")));
    co_return;
  }
  setPhase(Phase::starting(kStartingServer));

  auto resolve = setup_.resolveLoginShell;
  auto loginShellAwaiter = callback<LoginShellEnvironment::Resolved>(
      [resolve](Completion<LoginShellEnvironment::Resolved> done) {
        resolve([done](LoginShellEnvironment::Resolved r) { done(std::move(r)); });
      });
  auto loginShell = co_await loginShellAwaiter;
  const bool cancelledInLoginShell = co_await cancelled();
  if (cancelledInLoginShell || !loginShell) co_return;
  loginShell_ = *loginShell;

  const Environment env = buildEnvironment(*loginShell);
  const auto launched = launch(env);
  if (const auto* error = std::get_if<std::string>(&launched)) {
    setPhase(Phase::failed(Failure::other("Could not start the server: " + *error)));
    co_return;
  }
  launchedSignature_.set(signature(env));

  const double deadlineSeconds = setup_.hooks->startDeadline();
  const SteadyTime began = now();
  const SteadyTime deadline = began + secondsToDuration(deadlineSeconds);
  bool noted = false;
  // The deadline is tested between turns, and one turn may take a 1500 ms probe and a 100 ms
  // sleep, so the loop can end about 1.6 s late.
  while (now() < deadline) {
    const bool stopAsked = co_await cancelled();
    // A child that has ended is left to exited(), which sets the next phase and plans the restart.
    if (stopAsked || !process_ || !process_->running()) co_return;
    const auto answer = co_await probe_.health(port_, kFirstProbe);
    // The child may have ended while the probe ran; its end is handled by exited().
    if (!answer || !process_) co_return;
    const ServerProbe::Found p = ServerProbe::classify(*answer);
    if (p.kind == ServerProbe::Found::Kind::veldmark) {
      setPhase(Phase::running(*p.health));
      startMonitor(true);
      co_return;
    }
    if (!noted && now() - began > kPreparingAfter) {
      setPhase(Phase::starting(kPreparing));
      noted = true;
    }
    co_await sleep(kStartPollEvery);
  }
  // False because this code runs inside startTask_: cancelling the start here would cancel this
  // very sequence. stopNow() leaves the phase idle, and the failure is set over it unless a stop
  // came in meanwhile.
  co_await stopNow(false);
  const bool stoppedMeanwhile = co_await cancelled();
  if (stoppedMeanwhile) co_return;
  setPhase(Phase::failed(Failure::other("The server started but did not answer within " +
                                        wholeSeconds(deadlineSeconds) +
                                        " seconds. The server log says why.")));
}

// False stands for both the time limit and a cancelled wait, so the caller asks cancelled() before
// it reads the result. The limit is tested first: a limit of 0 gives false even for an ended
// process.
Task<bool> ServerController::waitForExit(std::shared_ptr<PinnedProcess> process,
                                         std::chrono::nanoseconds limit) {
  const SteadyTime deadline = now() + limit;
  for (;;) {
    if (now() >= deadline) co_return false;
    if (process->exited()) co_return true;
    co_await sleep(kExitCheckEvery);
    const bool stop = co_await cancelled();
    if (stop) co_return false;
  }
}

// Numbers the launch, and the end report carries that number, so exited() can drop a late report
// about an earlier child. The report is posted to the executor, where process_ is used, and its
// weak pointer does not keep the controller alive. A failed launch uses up no number.
Launcher::Result ServerController::launch(const Environment& environment) {
  const std::uint64_t launch = launches_ + 1;
  std::weak_ptr<ServerController> weak = weak_from_this();
  std::weak_ptr<Executor> executor = executor_;
  auto onEnd = [weak, executor, launch](Termination end) {
    detail::postTo(executor, [weak, launch, end] {
      if (auto self = weak.lock()) self->exited(launch, end);
    });
  };
  auto result = launch_.launch(environment, std::move(onEnd));
  if (auto* child = std::get_if<std::shared_ptr<ChildProcess>>(&result)) {
    launches_ = launch;
    process_ = *child;
    processLaunch_ = launch;
  }
  return result;
}

// ---- monitor and replacement ----

void ServerController::startMonitor(bool owned) {
  monitor_.cancel();
  const double interval = std::min(setup_.hooks->healthInterval(), 1e8);
  HealthMonitor::Reports reports;
  reports.answered = [this, owned](const Health& h) {
    Phase next = owned ? Phase::running(h) : Phase::external(h);
    if (!(next == phase())) setPhase(std::move(next));
  };
  // Only a child of ours is ever replaced; a server adopted from elsewhere is
  // only followed.
  reports.stuck = [this, owned](const std::string& reason) {
    if (!owned || !process_) return false;
    replace(process_, reason, true);
    return true;
  };
  // A child of ours is killed and comes back through exited(); for an external server the phase
  // just turns to failed.
  reports.silent = [this, owned](const std::string& reason) {
    if (owned && process_) {
      replace(process_, reason, false);
    } else {
      setPhase(Phase::failed(Failure::other("The Quillmere server on port " +
                                            std::to_string(port_) + " stopped responding.")));
    }
  };
  monitor_ = spawn(executor_, health_.watch(port_, interval, std::move(reports)));
}

// Ends the child without starting another: exited() does that and counts this end like a crash.
// replacing_ is set before the child is touched, so that exited() can show its text. A stuck
// server gets a gentle end, a silent one SIGKILL at once.
void ServerController::replace(const std::shared_ptr<ChildProcess>& child,
                               const std::string& reason, bool gently) {
  systemLog().write("Quillmere: " + reason + "; restarting it");
  ServerLaunch::appendToLog(*setup_.paths, "=== app: " + reason + "; restarting it ===\n");
  setup_.hooks->trace("replace", reason);
  if (gently) {
    replacing_ = kStuck;
    stop_.endGently(child);
  } else {
    replacing_ = kSilent;
    child->signal(SIGKILL);
  }
}

// ---- the child's end ----

void ServerController::exited(std::uint64_t launch, Termination end) {
  // A report with another number belongs to an earlier child. process_ is cleared next because
  // start() does nothing while it is set.
  if (!process_ || launch != processLaunch_) return;
  process_.reset();
  launchedSignature_.set(std::nullopt);
  monitor_.cancel();
  monitor_ = Task<void>();
  // Taken out before the stopping_ test, so that the text does not linger and show up at a later,
  // unrelated end.
  const auto replacing = std::exchange(replacing_, std::nullopt);
  if (stopping_) return;

  // Statuses 3 to 6 name causes that lead to no restart, so they bypass the budget. Status 3 first
  // asks the port who holds it.
  if (end.reason == Termination::Reason::exit) {
    switch (end.status) {
      case 3:
        addressInUse_ = spawn(executor_, conflictAfterAddressInUse());
        return;
      case 4:
        return settle(Failure::newerData(), end.status);
      case 5:
        return settle(Failure::dataInUse(), end.status);
      case 6:
        return settle(Failure::damagedData(), end.status);
      default:
        break;
    }
  }
  const std::string description =
      (end.reason == Termination::Reason::exit ? "exit status " : "signal ") +
      std::to_string(end.status);
  const SteadyTime at = now();
  // With ends at 0, 50 and 130 s, the first is 130 s old by now and goes, the second is 80 s old
  // and stays, so count is 2 and the delay 1 << 1 = 2 s. Ends in quick succession wait 1, 2, 4 and
  // 8 s, and the fifth gives up.
  std::erase_if(exits_, [&](SteadyTime t) { return at - t >= kBudgetWindow; });
  exits_.push_back(at);
  const std::size_t count = exits_.size();
  if (count < kBudget) {
    setPhase(Phase::starting(
        replacing ? *replacing : "The server stopped (" + description + "); restarting\u2026"));
    backoff_ = spawn(executor_, restartAfter(std::chrono::seconds(1 << (count - 1))));
    return;
  }
  setPhase(Phase::failed(Failure::other("The server stopped unexpectedly " + std::to_string(count) +
                                        " times in two minutes (last: " + description +
                                        "). The server log says why.")));
}

Task<void> ServerController::conflictAfterAddressInUse() {
  const auto answer = co_await probe_.health(port_, kFirstProbe);
  if (!answer) co_return;
  const ServerProbe::Found p = ServerProbe::classify(*answer);
  setPhase(Phase::conflict(p.kind == ServerProbe::Found::Kind::veldmark ? p.health : std::nullopt));
}

Task<void> ServerController::restartAfter(std::chrono::nanoseconds delay) {
  const bool slept = co_await sleep(delay);
  // A stop during the delay ends it early, and starting then would undo the stop.
  if (!slept) co_return;
  backoff_ = Task<void>();
  start();
}

void ServerController::settle(const Failure& failure, int status) {
  const std::string text = Phase::failed(failure).summary(port_);
  systemLog().write("Quillmere: server exited with status " + std::to_string(status) + " (" + text +
                    "); not restarting it");
  ServerLaunch::appendToLog(*setup_.paths, "=== app: server exited with status " +
                                              std::to_string(status) + " (" + text +
                                              "); not restarting it ===\n");
  setPhase(Phase::failed(failure));
}

// ---- stop and restart ----

void ServerController::cancelSupervision(bool cancelStart) {
  monitor_.cancel();
  monitor_ = Task<void>();
  if (cancelStart) startTask_.cancel();
  backoff_.cancel();
  backoff_ = Task<void>();
  // A probe after exit status 3 would set `conflict` over whatever the stop
  // and a following start show.
  addressInUse_ = Task<void>();
}

Task<void> ServerController::stop() { return stopNow(true); }

Task<void> ServerController::stopNow(bool cancelStart) {
  cancelSupervision(cancelStart);
  if (process_ && process_->running()) {
    // Set before the signal, so that exited() does not take the end for a crash and restart.
    stopping_ = true;
    process_->signal(SIGTERM);
    // The wait runs as a task of its own that nothing cancels: a caller that is
    // cancelled stops waiting for it, but the child is still ended.
    if (!stopWait_.valid() || stopWait_.done() || stoppingChild_ != process_) {
      stoppingChild_ = process_;
      stopWait_ = spawn(executor_, awaitStopped(process_, startsBegun_));
    }
    [[maybe_unused]] const auto finished = co_await stopFinished();
    co_return;
  }
  // With no running child there is nothing to wait for. An external phase stays, since a stop does
  // not end that server.
  process_.reset();
  launchedSignature_.set(std::nullopt);
  if (phase().kind != Phase::Kind::external) setPhase(Phase::idle());
}

Task<void> ServerController::awaitStopped(std::shared_ptr<ChildProcess> child,
                                          std::uint64_t startsAtStop) {
  co_await stop_.awaitEnd(child);
  if (process_ == child) process_.reset();
  stoppingChild_.reset();
  stopping_ = false;
  // A start asked for once the child had ended owns the phase and the
  // signature by now.
  if (startsBegun_ == startsAtStop) {
    launchedSignature_.set(std::nullopt);
    setPhase(Phase::idle());
  }
  // Moved out first, so that a waiter which stops again while it is called adds to a fresh list
  // and not to the one being walked.
  auto waiters = std::exchange(stopWaiters_, {});
  for (auto& w : waiters) w(true);
}

// Completes at once when the wait is over, since awaitStopped() calls the waiters a single time
// and one added later would hang.
CallbackAwaiter<bool> ServerController::stopFinished() {
  return callback<bool>([this](Completion<bool> done) {
    if (!stopWait_.valid() || stopWait_.done()) {
      done(true);
    } else {
      stopWaiters_.push_back(std::move(done));
    }
  });
}

// Awaits nothing and sets no phase: the end runs on a thread of its own, and `completion` is
// posted to the executor, also when no child is running.
void ServerController::stopForQuit(std::function<void()> completion) {
  cancelSupervision(true);
  std::weak_ptr<Executor> executor = executor_;
  auto finish = [executor, completion = std::move(completion)] {
    detail::postTo(executor, completion);
  };
  if (!process_ || !process_->running()) {
    finish();
    return;
  }
  stopping_ = true;
  // Off the main thread, which may be answering the quit.
  ServerStop::endOnThread(process_, std::move(finish));
}

void ServerController::restart() { restartTask_ = spawn(executor_, restartNow()); }

// Also waits for a cancelled start to finish, because start() does nothing while startTask_ is
// valid.
Task<void> ServerController::stopSettled() {
  co_await stopNow(true);
  if (startTask_.valid()) {
    [[maybe_unused]] const bool ended = co_await startTask_;
  }
}

Task<void> ServerController::restartNow() {
  co_await stopSettled();
  // Past ends are forgotten, so a requested restart begins with the whole budget and a first delay
  // of 1 s.
  exits_.clear();
  start();
}

void ServerController::adoptExternal() {
  const Phase& p = phase();
  // Needs a conflict that carries health, so a port held by another program cannot be adopted. The
  // monitor then runs with owned false and will not signal the server.
  if (p.kind != Phase::Kind::conflict || !p.health) return;
  setPhase(Phase::external(*p.health));
  startMonitor(false);
}

}  // namespace qm::desktop
