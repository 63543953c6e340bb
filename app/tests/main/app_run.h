#pragma once
// Fixtures of the tests that run the quillmere program as a process: an
// isolated run (home, XDG folders, data folder with the trace on, a free port,
// the fixture front-end), launching and waiting, the servers it started, its
// trace and settings file, and its actions called over the session bus.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/support/support.h"

namespace qm::desktop::testing {

// A port claimed for this test process (support/reserved_port.h): the app is
// told its port before its server binds it, so port 0 cannot serve here.
int freePort();

struct AppRun {
  HomeFixture home;
  std::filesystem::path data = home.dir / "run";
  int port = freePort();
  Vars extra;
  // The program to start; empty: the built one.
  std::filesystem::path program;

  // The environment of a launch: the fixture's folders and switches, and the
  // display and session bus this test runs on.
  std::vector<std::string> env() const;
  // Starts the program with `args`.
  pid_t start(const std::vector<std::string>& args = {}) const;

  std::string trace() const;
  std::string serverLog() const;
  std::filesystem::path settingsFile() const;
  // The trace's lines of one category, as their messages.
  std::vector<std::string> traced(const std::string& category) const;
  // "http://localhost:<port>" followed by `path`.
  std::string page(const std::string& path) const;

  // The application id and object path the run registers.
  std::string applicationId() const;
  std::string objectPath() const;
  // Activates an application action over the bus; true when the call was
  // answered (an action that ends the app at once may leave it unanswered).
  bool activate(const std::string& action) const;
  // Activates an action of the application's window number `window`.
  bool activateOnWindow(int window, const std::string& action) const;
};

// Waits for the process and returns its wait status.
int waitFor(pid_t pid);
// The wait status once it ends within `limit`; nothing if it still runs.
std::optional<int> waitWithin(pid_t pid, std::chrono::milliseconds limit);
// The quillmere-server children of `parent`.
std::vector<pid_t> serversOf(pid_t parent);
// Waits until the app traces its server running and returns the server's id.
pid_t runningServer(const AppRun& run, pid_t app);

// The windows of tabs the settings file holds ("openTabs"), if it holds them.
using TabGroups = std::vector<std::vector<std::string>>;
std::optional<TabGroups> savedTabs(const AppRun& run);

// Whether the page traced "committed {path}" at least `times` times.
bool committed(const AppRun& run, const std::string& path, std::size_t times = 1);

// The port the app traced as listening on, once it did.
std::optional<std::uint16_t> listeningPort(const AppRun& run);

// Ends the app with app.quit and expects status 0.
void quit(const AppRun& run, pid_t app);

}  // namespace qm::desktop::testing
