/*
 * Lets tests drive the supervisor against real processes and sockets on the GLib loop. FakePlan
 * writes the plan before a start and afterwards reads the numbered record that start left, with
 * values() as the base of the environment map. RealSupervisor joins the real prober, launcher and
 * inspector into a controller, and its waits go through runLoopUntil(), which runs the loop's
 * sources on the test's own thread. Its destructor uses the same function to stop the server
 * before the members that the controller was given pointers to go away.
 */
#include "tests/supervisor/real_rig.h"

#include <glib.h>
#include <unistd.h>

#include <sstream>

#include "core/supervisor/beast_prober.h"
#include "support/reserved_port.h"
#include "support/temp_dir.h"

namespace qm::desktop::testing {
namespace fs = std::filesystem;

int freePort() { return qm::testing::port_held_for_process(); }

bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Wakes the loop now and then, so the condition is looked at even when no
  // source of the app's has anything to do.
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Looked at before the loop runs, so a condition that already holds returns at once, even with a
  // limit of zero.
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    // Blocks until some source is ready; the 5 ms tick bounds that wait and so lets the deadline
    // be noticed.
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

void FakePlan::write(const std::vector<std::string>& lines) const {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  qm::testing::write_file(path_, text);
}

std::string FakePlan::record(int n) const {
  // The second start of a plan at /tmp/a/plan is read from /tmp/a/plan.launch-2.
  return qm::testing::read_file(path_.string() + ".launch-" + std::to_string(n));
}

std::vector<std::string> FakePlan::values(int n, const std::string& key) const {
  std::vector<std::string> out;
  std::istringstream in(record(n));
  for (std::string line; std::getline(in, line);) {
    // The tab belongs to the match, so "std" doesn't find "stdin" lines. "signal\tSIGTERM" with
    // key "signal" is cut at 7 and gives "SIGTERM".
    if (line.starts_with(key + "\t")) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

std::map<std::string, std::string> FakePlan::environment(int n) const {
  std::map<std::string, std::string> env;
  for (const auto& entry : values(n, "env")) {
    const auto eq = entry.find('=');
    // Split at the first "=" only: "ODD=a=b c" becomes ODD with the value "a=b c".
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

Launcher::Result RecordingLauncher::launch(const LaunchRequest& request,
                                           std::function<void(Termination)> onEnd) {
  return real_.launch(request, [this, onEnd = std::move(onEnd)](Termination end) {
    {
      // The end is stored before `onEnd` hears of it, and the lock is released in between so that
      // `onEnd` may call ends().
      std::lock_guard lock(mu_);
      ends_.push_back(end);
    }
    onEnd(end);
  });
}

std::vector<Termination> RecordingLauncher::ends() const {
  std::lock_guard lock(mu_);
  return ends_;
}

RealFolders::RealFolders() {
  fs::create_directories(web);
  qm::testing::write_file(web / "index.html", "<html></html>");
}

Vars RealFolders::vars(const Vars& extra) const {
  Vars v = home.vars();
  v["VELDMARK_APP_DATA"] = data.string();
  v["VELDMARK_APP_TRACE"] = "1";
  v["VELDMARK_STATIC_DIR"] = web.string();
  v["SHELL"] = "/bin/sh";
  v["PATH"] = "/usr/bin:/bin";
  // Applied last, so a test's extras replace the defaults above.
  for (const auto& [k, val] : extra) v[k] = val;
  return v;
}

RealSupervisor::RealSupervisor(const Vars& vars, int port, std::shared_ptr<Launcher> launcher)
    : env(snapshot(vars)),
      hooks(env),
      paths(env, hooks, "/nonexistent/bin/quillmere"),
      settings(std::make_unique<AppSettings>(paths, hooks, exec)),
      loginShell(env, paths.home()) {
  settings->port.set(port);
  // The setup carries plain pointers to members of this object, so the controller must not outlive
  // them.
  ServerController::Setup s;
  s.executor = exec;
  s.paths = &paths;
  s.hooks = &hooks;
  s.settings = settings.get();
  s.inherited = env;
  s.ownPid = ::getpid();
  s.prober = std::make_shared<BeastProber>();
  s.launcher = std::move(launcher);
  s.inspector = std::make_shared<ProcInspector>();
  s.resolveLoginShell = ServerController::loginShellResolver(loginShell);
  s.moveFormerData = [] { return std::optional<RenameMigration::StillRunning>(); };
  s.newerDataAdvice = "Quit this copy and open the newest version of Quillmere.";
  controller = ServerController::create(std::move(s));
}

RealSupervisor::~RealSupervisor() {
  bool done = false;
  // `done` is captured by reference, which is why the destructor stays here until the callback has
  // run or the wait's limit passes.
  controller->stopForQuit([&] { done = true; });
  runLoopUntil([&] { return done; });
  // A capture still running on its own thread holds this object's shell.
  loginShell.resolve();
  controller.reset();
}

bool RealSupervisor::waitForTag(const std::string& tag, std::chrono::milliseconds limit) const {
  return runLoopUntil([&] { return controller->phase().tag() == tag; }, limit);
}

void RealSupervisor::stop() {
  auto task = spawn(exec, controller->stop());
  runLoopUntil([&] { return task.done(); });
}

std::vector<std::string> RealSupervisor::phaseTrace() const {
  std::vector<std::string> out;
  std::istringstream in(qm::testing::read_file(*hooks.dataRoot() / "supervisor-trace.log"));
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("\tphase\t");
    // 7 is the length of "\tphase\t", so what remains is the tag, a tab and the phase's text.
    if (at != std::string::npos) out.push_back(line.substr(at + 7));
  }
  return out;
}

std::string readLink(const fs::path& path) {
  std::error_code ec;
  // With the error code, an unreadable link gives an empty string instead of an exception.
  return fs::read_symlink(path, ec).string();
}

std::map<std::string, std::string> environmentOf(pid_t pid) {
  std::map<std::string, std::string> env;
  const std::string all = qm::testing::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    // Entries end in a zero byte; a last one without it runs to the end of the text.
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(start, end - start);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    start = end + 1;
  }
  return env;
}

}  // namespace qm::desktop::testing
