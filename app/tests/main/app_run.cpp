/*
 * Runs the program as a child process and learns what it does from outside: from its trace, its
 * settings file, the process table and the session bus. The data folder ties these together, since
 * the trace lies in it and the application id is worked out from it, so it must stay the same from
 * start to the last call. start hands back a process id that the caller has to wait for once,
 * through quit, waitFor or waitWithin. What the app does in its own time is polled for with a
 * limit.
 */
#include "tests/main/app_run.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/platform/application_id.h"
#include "core/platform/test_hooks.h"
#include "support/process_state.h"
#include "support/reserved_port.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qm::desktop::testing {

namespace fs = std::filesystem;
using qm::testing::eventually;

int freePort() { return qm::testing::port_held_for_process(); }

// The list is built from nothing, so the test's own environment reaches the app only through the
// names listed here.
std::vector<std::string> AppRun::env() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : home.vars()) out.push_back(k + "=" + v);
  out.push_back("VELDMARK_APP_DATA=" + data.string());
  out.push_back("VELDMARK_APP_TRACE=1");
  out.push_back("VELDMARK_APP_PORT=" + std::to_string(port));
  out.push_back("VELDMARK_STATIC_DIR=" QM_FIXTURE_FRONT_END);
  out.push_back("SHELL=/bin/true");
  out.push_back("PATH=/usr/bin:/bin");
  for (const char* name :
       {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND", "NO_AT_BRIDGE",
        "WEBKIT_DISABLE_COMPOSITING_MODE", "LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // A variable that is not set is left out, which is not the same to the program as an empty
    // one.
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

pid_t AppRun::start(const std::vector<std::string>& args) const {
  // posix_spawn takes bare pointers, so these strings must live until it returns, and the list
  // must be complete before pointers into it are taken. Both pointer arrays have to end in null.
  std::vector<std::string> storage = env();
  std::vector<char*> envp;
  for (auto& e : storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = program.empty() ? QM_APP_BINARY : program.string();
  std::vector<std::string> argStorage = args;
  std::vector<char*> argv{binary.data()};
  for (auto& a : argStorage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  return pid;
}

std::string AppRun::trace() const { return qm::testing::read_file(data / "supervisor-trace.log"); }

std::string AppRun::serverLog() const { return qm::testing::read_file(data / "logs/server.log"); }

fs::path AppRun::settingsFile() const {
  return home.config / "quillmere/org.quillmere.Quillmere.selftest.json";
}

std::vector<std::string> AppRun::traced(const std::string& category) const {
  std::vector<std::string> out;
  std::istringstream lines(trace());
  std::string line;
  // The tabs on both sides make the category match as a whole field, so "page" does not find
  // "pages". What follows the second tab is the message, such as "committed /input".
  const std::string key = "\t" + category + "\t";
  while (std::getline(lines, line)) {
    const auto at = line.find(key);
    if (at != std::string::npos) out.push_back(line.substr(at + key.size()));
  }
  return out;
}

std::string AppRun::page(const std::string& path) const {
  return "http://localhost:" + std::to_string(port) + path;
}

std::string AppRun::applicationId() const {
  // The id is worked out from the same data folder the app was started with, so that both sides
  // arrive at the same one.
  TestHooks hooks(snapshot({{"VELDMARK_APP_DATA", data.string()}}));
  return qm::desktop::applicationId(hooks);
}

std::string AppRun::objectPath() const {
  // D-Bus object paths allow only letters, digits, underscores and slashes, so an id like
  // org.example.app-1 becomes /org/example/app_1.
  std::string path = "/" + applicationId();
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

namespace {
bool activateAt(const std::string& dest, const std::string& path, const std::string& action) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // The two null pointers stand for empty arrays: no parameter for the action and no platform
  // data. The call blocks for up to 30000 milliseconds.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), "org.gtk.Actions", "Activate",
                                  g_variant_new("(sava{sv})", action.c_str(), nullptr, nullptr),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    // The reply follows the action's handler, which a loaded machine can
    // hold up for seconds: the wait is long, and a failure says why.
    std::fprintf(stderr, "activating '%s' failed: %s\n", action.c_str(), error->message);
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}
}  // namespace

bool AppRun::activate(const std::string& action) const {
  return activateAt(applicationId(), objectPath(), action);
}

bool AppRun::activateOnWindow(int window, const std::string& action) const {
  // Windows have their own action groups below the application's path, for example /window/1 for
  // the first.
  return activateAt(applicationId(), objectPath() + "/window/" + std::to_string(window), action);
}

// Blocks with no limit, so it suits only a process that is sure to end. The result is the raw
// status, to be read with WIFEXITED and its relatives.
int waitFor(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

std::optional<int> waitWithin(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  bool ended = false;
  eventually(
      [&] {
        // With WNOHANG waitpid returns 0 while the child runs and its id once it has ended. That
        // success also reaps the child, so it must not be waited for again; after an empty result
        // it still has to be.
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        return ended;
      },
      limit);
  if (!ended) return std::nullopt;
  return status;
}

std::vector<pid_t> serversOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const pid_t pid : qm::testing::all_processes()) {
    const auto stat = qm::testing::process_stat(pid);
    // A process can end between the listing and this read; it then has no stat and is skipped.
    if (!stat || stat->parent != parent) continue;
    std::error_code ec;
    const auto exe =
        fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
    // The link in /proc names the program actually running. If it cannot be read the name is empty
    // and matches neither server.
    if (exe == "quillmere-server" || exe == "qm-fake-server") out.push_back(pid);
  }
  return out;
}

pid_t runningServer(const AppRun& run, pid_t app) {
  std::vector<pid_t> servers;
  EXPECT_TRUE(eventually([&] {
    servers = serversOf(app);
    // The trace line stays in the file after a server has ended, so the live child is checked too.
    // Exactly one is required, so that during a change of servers neither is picked by chance.
    return run.trace().find("\tphase\trunning\t") != std::string::npos && servers.size() == 1;
  })) << run.trace()
      << run.serverLog();
  return servers.empty() ? -1 : servers[0];
}

std::optional<TabGroups> savedTabs(const AppRun& run) {
  // Parsing without exceptions lets a caller poll this: text that is not complete JSON counts as
  // "not saved yet".
  const auto settings =
      nlohmann::json::parse(qm::testing::read_file(run.settingsFile()), nullptr, false);
  if (!settings.is_object() || !settings.contains("openTabs")) return std::nullopt;
  return settings["openTabs"].get<TabGroups>();
}

bool committed(const AppRun& run, const std::string& path, std::size_t times) {
  const auto pages = run.traced("page");
  // Whole messages are compared, so "committed /a/b" does not count for "/a".
  return static_cast<std::size_t>(std::count(pages.begin(), pages.end(), "committed " + path)) >=
         times;
}

std::optional<std::uint16_t> listeningPort(const AppRun& run) {
  std::optional<std::uint16_t> port;
  eventually([&] {
    for (const auto& line : run.traced("driver")) {
      // The prefix is 13 characters long, so "listening on 4100" gives 4100. If several such lines
      // were traced, the last one wins.
      if (line.starts_with("listening on ")) port = static_cast<std::uint16_t>(std::stoi(line.substr(13)));
    }
    return port.has_value();
  });
  return port;
}

void quit(const AppRun& run, pid_t app) {
  // The answer is ignored, since the app may end before it replies; the exit status below is what
  // counts.
  run.activate("quit");
  const auto status = waitWithin(app, std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the app did not end";
  // The exit code is meaningful only after a normal exit, so a process ended by a signal stops the
  // check here.
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace qm::desktop::testing
