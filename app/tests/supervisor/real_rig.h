#pragma once
// Fixtures of the supervisor's real-part tests: the fake server's plan and
// records, free ports, the GLib loop run until a condition holds, and a
// supervisor over the real ports on an isolated data folder.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings/app_settings.h"
#include "core/supervisor/linux_processes.h"
#include "core/platform/paths.h"
#include "core/supervisor/server_controller.h"
#include "core/supervisor/login_shell_environment.h"
#include "core/platform/test_hooks.h"
#include "gtk/glib_executor.h"
#include "support/wait.h"
#include "tests/core/support/support.h"

namespace qm::desktop::testing {

// A port on 127.0.0.1 claimed for this test process (support/reserved_port.h):
// the supervisor must be told a port before the server binds it, so port 0
// cannot serve here.
int freePort();

// Runs the default GLib context until `done` holds or `limit` passes.
bool runLoopUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = qm::testing::kPatience);

// The plan file of qm-fake-server and what its starts recorded.
class FakePlan {
 public:
  explicit FakePlan(std::filesystem::path path) : path_(std::move(path)) {}
  void write(const std::vector<std::string>& lines) const;
  const std::filesystem::path& path() const { return path_; }
  // The record of the n-th start (from 1), empty while it does not exist.
  std::string record(int n) const;
  // The values of the record's lines that begin with `key` and a tab.
  std::vector<std::string> values(int n, const std::string& key) const;
  // The environment it recorded, as a map.
  std::map<std::string, std::string> environment(int n) const;

 private:
  std::filesystem::path path_;
};

// Hands every launch to the real launcher and keeps each child's end.
class RecordingLauncher final : public Launcher {
 public:
  Result launch(const LaunchRequest& request, std::function<void(Termination)> onEnd) override;
  std::vector<Termination> ends() const;

 private:
  PosixLauncher real_;
  mutable std::mutex mu_;
  std::vector<Termination> ends_;
};

// Folders for one or more supervisors: a temporary home and XDG folders, an
// isolated data folder with the trace on, a web folder, and the login shell
// /bin/sh.
struct RealFolders {
  HomeFixture home;
  std::filesystem::path data = home.dir / "run";
  std::filesystem::path web = home.dir / "web";
  RealFolders();
  Vars vars(const Vars& extra = {}) const;
};

// A supervisor over the real prober, launcher and inspector, on the GLib loop.
struct RealSupervisor {
  RealSupervisor(const Vars& vars, int port,
                 std::shared_ptr<Launcher> launcher = std::make_shared<PosixLauncher>());
  // Ends whatever server it still runs and waits for its login shell.
  ~RealSupervisor();

  bool waitForTag(const std::string& tag,
                  std::chrono::milliseconds limit = qm::testing::kPatience) const;
  // Runs stop() to its end on the loop.
  void stop();
  std::vector<std::string> phaseTrace() const;

  EnvironmentSnapshot env;
  TestHooks hooks;
  Paths paths;
  std::shared_ptr<GlibExecutor> exec = GlibExecutor::create();
  std::unique_ptr<AppSettings> settings;
  LoginShellEnvironment loginShell;
  std::shared_ptr<ServerController> controller;
};

std::string readLink(const std::filesystem::path& path);
std::map<std::string, std::string> environmentOf(pid_t pid);

}  // namespace qm::desktop::testing
