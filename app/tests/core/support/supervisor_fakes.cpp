/*
 * Stands in for the HTTP prober, launcher, process inspector and login shell of a supervisor, and
 * builds a ServerController on top of them. Probe answers are posted on one shared ManualExecutor,
 * so they arrive as a test runs it or moves its clock, while a fake child reports its end from
 * inside the call that ends it. The fakes note what was asked of them in public vectors that tests
 * read back. The rig subscribes to phases before anything is started; a test then sets answers,
 * calls start and advances time.
 */
#include "tests/core/support/supervisor_fakes.h"

#include <sstream>

#include "support/temp_dir.h"

namespace qm::desktop::testing {
namespace fs = std::filesystem;

FakeAnswer refused() { return {HttpOutcome::closed("connection refused"), 0ns}; }
// With any time-out up to 24 hours the prober swaps this outcome for its own "timed out" failure,
// delivered when the time-out expires.
FakeAnswer silent() { return {HttpOutcome::failed("never answered"), std::chrono::hours(24)}; }
FakeAnswer reply(int status, std::string body) {
  return {HttpOutcome::reply(status, std::move(body)), 0ns};
}
FakeAnswer notHttp() { return {HttpOutcome::failed("bad version"), 0ns}; }

std::string healthBody(const nlohmann::json& fields) {
  nlohmann::json body = {{"ok", true}};
  // Laid over the default, so {"ok":false} replaces the true while {"x":1} is added beside it.
  for (const auto& [k, v] : fields.items()) body[k] = v;
  return body.dump();
}

FakeAnswer healthy(const nlohmann::json& fields) { return reply(200, healthBody(fields)); }

void FakeProber::get(std::int64_t port, std::string target, std::chrono::nanoseconds timeout,
                     std::size_t, std::function<void(HttpOutcome)> done) {
  ProbeCall call{port, target, timeout, executor_->now()};
  // Recorded before an answer is chosen, so an `answer` callback that reads `calls` finds the
  // current request already counted.
  calls.push_back(call);
  FakeAnswer a;
  if (!queued.empty()) {
    a = queued.front();
    queued.pop_front();
  } else {
    a = answer ? answer(call) : refused();
  }
  // An answer due exactly at the time-out is late: with 2 s allowed, one after 1.9 s passes
  // through and one after 2 s becomes a failure at 2 s.
  if (a.after >= timeout) a = {HttpOutcome::failed("timed out"), timeout};
  executor_->postAfter(a.after, [done = std::move(done), outcome = a.outcome] { done(outcome); });
}

std::vector<ProbeCall> FakeProber::callsTo(const std::string& target) const {
  std::vector<ProbeCall> out;
  for (const auto& c : calls) {
    if (c.target == target) out.push_back(c);
  }
  return out;
}

void FakeChild::signal(int signo) {
  signals.push_back(signo);
  // Without a live executor the signal is still kept in `signals` but gets no time, so the two
  // vectors match by index only while the executor exists.
  if (auto e = executor_.lock()) signalTimes.push_back(e->now());
  if (!running_) return;
  if (signo == SIGKILL && endsOnKill_) {
    // Runs the end callback before signal returns, so the caller must be ready for its own state
    // to change during the call.
    end({Termination::Reason::signal, SIGKILL});
  } else if (signo == SIGTERM && endsOnTerm_) {
    end({Termination::Reason::exit, 0});
  }
}

void FakeChild::end(Termination how) {
  if (!running_) return;
  // Cleared before the callback, so a callback that signals or ends this child again stops at the
  // guards and the end is reported once.
  running_ = false;
  onEnd_(how);
}

Launcher::Result FakeLauncher::launch(const LaunchRequest& request,
                                      std::function<void(Termination)> onEnd) {
  // A failed launch leaves no record and drops `onEnd`, so `launches` counts only children that
  // started.
  if (failWith) return *failWith;
  const auto pid = static_cast<pid_t>(70000 + launches.size());
  // The two flags are copied into the child here; changing them later affects the next launches,
  // not this one.
  auto child = std::make_shared<FakeChild>(pid, std::move(onEnd), childrenEndOnTerm,
                                           childrenEndOnKill, executor_);
  launches.push_back({request, executor_->now(), child});
  return std::shared_ptr<ChildProcess>(child);
}

namespace {

class FakePinned final : public PinnedProcess {
 public:
  FakePinned(std::shared_ptr<FakeProcess> p, std::shared_ptr<ManualExecutor> e)
      : process_(std::move(p)), executor_(std::move(e)) {}
  bool signal(int signo) override {
    // Noted before the alive check, so signals sent to a dead process show up too. A true result
    // means delivered, not ended: SIGTERM with `endsOnTerm` off returns true and leaves the
    // process alive.
    process_->signals.push_back(signo);
    if (!process_->alive) return false;
    if (signo == SIGKILL || (signo == SIGTERM && process_->endsOnTerm)) process_->alive = false;
    return true;
  }
  bool exited() const override {
    process_->exitChecks.push_back(executor_->now());
    return !process_->alive;
  }

 private:
  std::shared_ptr<FakeProcess> process_;
  std::shared_ptr<ManualExecutor> executor_;
};

}  // namespace

std::optional<std::string> FakeInspector::executableName(pid_t pid) const {
  const auto it = processes.find(pid);
  // A dead entry answers like an unknown pid, so a test can end a process by clearing `alive` and
  // still read its records.
  if (it == processes.end() || !it->second->alive) return std::nullopt;
  return it->second->exe;
}

std::optional<pid_t> FakeInspector::parentPid(pid_t pid) const {
  const auto it = processes.find(pid);
  if (it == processes.end() || !it->second->alive) return std::nullopt;
  return it->second->ppid;
}

std::optional<std::string> FakeInspector::environmentValue(pid_t pid, std::string_view name) const {
  const auto it = processes.find(pid);
  if (it == processes.end() || !it->second->alive || name != "VELDMARK_PARENT_PID")
    return std::nullopt;
  return it->second->parentVar;
}

std::unique_ptr<PinnedProcess> FakeInspector::pin(pid_t pid) const {
  // Counts attempts, including those that find no live process.
  pinned.push_back(pid);
  const auto it = processes.find(pid);
  if (it == processes.end() || !it->second->alive) return nullptr;
  return std::make_unique<FakePinned>(it->second, executor_);
}

std::function<void(std::function<void(LoginShellEnvironment::Resolved)>)>
FakeLoginShell::resolver() {
  return [this](std::function<void(LoginShellEnvironment::Resolved)> done) {
    if (immediate) {
      done(result);
    } else {
      pending.push_back(std::move(done));
    }
  };
}

void FakeLoginShell::completeAll() {
  // Taken out first, so a callback that asks again joins a fresh list and waits for the next call
  // instead of growing the vector being walked.
  auto waiting = std::exchange(pending, {});
  for (auto& done : waiting) done(result);
}

namespace {

Vars rigVars(const HomeFixture& home, const fs::path& data, const fs::path& binary,
             const Vars& extra) {
  Vars v = home.vars();
  v["VELDMARK_APP_DATA"] = data.string();
  v["VELDMARK_APP_TRACE"] = "1";
  v["VELDMARK_SERVER_BINARY"] = binary.string();
  v["VELDMARK_STATIC_DIR"] = (home.dir / "web").string();
  v["PATH"] = "/usr/bin:/bin";
  // Applied last, so a test's value wins over the rig's, PATH and the data folder included.
  for (const auto& [k, val] : extra) v[k] = val;
  return v;
}

}  // namespace

// The initialisers lean on the declaration order in the struct: home, data, binary and exec come
// before env, then hooks, paths and settings, each built from earlier members.
SupervisorRig::SupervisorRig(const Vars& hookVars)
    : env(snapshot(rigVars(home, data, binary, hookVars))),
      hooks(env),
      paths(env, hooks, home.dir / "bin/quillmere"),
      settings(std::make_unique<AppSettings>(paths, hooks, exec)) {
  writeScript(binary, "#!/bin/sh\nexit 0\n");
  ServerController::Setup s;
  s.executor = exec;
  s.paths = &paths;
  s.hooks = &hooks;
  s.settings = settings.get();
  s.inherited = env;
  s.ownPid = 4000;
  s.prober = prober;
  s.launcher = launcher;
  s.inspector = inspector;
  s.resolveLoginShell = loginShell.resolver();
  // Read when the controller asks, so a test may set `formerStillRunning` after the rig is built.
  s.moveFormerData = [this] { return formerStillRunning; };
  s.newerDataAdvice = "Quit this copy and open the newest version of Quillmere.";
  controller = ServerController::create(std::move(s));
  t0 = exec->now();
  subscription = controller->subscribePhase([this](const ServerPhase& p) {
    delivered.push_back({elapsed(), p});
  });
  run();
}

SupervisorRig::~SupervisorRig() {
  // The subscription writes into `delivered` and the controller holds plain pointers to rig
  // members, so both are let go before the members are destroyed.
  subscription.cancel();
  controller.reset();
  setSystemLog(nullptr);
}

double SupervisorRig::elapsed() const {
  return std::chrono::duration<double>(exec->now() - t0).count();
}

void SupervisorRig::answerWhileChildRuns(const nlohmann::json& health) {
  prober->answer = [this, health](const ProbeCall&) {
    // Judged anew for each probe, so answers turn to refusals once the newest child ends. The
    // empty check must come first because last() needs a launch.
    const bool up = !launcher->launches.empty() && launcher->last().running();
    return up ? healthy(health) : refused();
  };
}

void SupervisorRig::startRunning(const nlohmann::json& health) {
  answerWhileChildRuns(health);
  controller->start();
  run();
}

std::vector<std::string> SupervisorRig::traceOf(const std::string& category) const {
  std::vector<std::string> out;
  std::istringstream in(qm::testing::read_file(data / "supervisor-trace.log"));
  for (std::string line; std::getline(in, line);) {
    // Drops the first field, then matches the category with its tab: "5\tphase\tidle\tx" gives
    // "idle\tx" for "phase", and a category "phases" does not match.
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string rest = line.substr(tab + 1);
    if (rest.starts_with(category + "\t")) out.push_back(rest.substr(category.size() + 1));
  }
  return out;
}

std::vector<std::string> SupervisorRig::phaseTrace() const { return traceOf("phase"); }

std::string SupervisorRig::serverLog() const {
  std::error_code ec;
  if (!fs::exists(paths.serverLog(), ec)) return {};
  return qm::testing::read_file(paths.serverLog());
}

std::vector<std::string> SupervisorRig::deliveredSince(std::size_t from) const {
  std::vector<std::string> out;
  for (std::size_t i = from; i < delivered.size(); ++i) {
    // The summary uses the controller's port at the time of this call, not the one at delivery.
    out.push_back(delivered[i].phase.tag() + ": " + delivered[i].phase.summary(controller->port()));
  }
  return out;
}

}  // namespace qm::desktop::testing
