#pragma once
// ServerLaunch: one start of quillmere-server. Makes the app's folders, rotates
// and opens server.log with a banner (warning in it when the server would
// listen beyond this machine) and hands the binary, the environment and the
// log to the launcher. It keeps nothing of the child it started: the
// supervisor owns that. server.log is also where the supervisor writes its
// banners about replacing or giving up on a server (appendToLog).
//
// Main executor's thread, except the static functions (any thread).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/supervisor/launcher.h"

namespace qm::desktop {

class Paths;

class ServerLaunch {
 public:
  ServerLaunch(const Paths& paths, std::shared_ptr<Launcher> launcher);

  // Nothing when the server binary can be run; else the text that says where
  // the app looked and how the server gets there.
  std::optional<std::string> missingServer() const;
  // Starts the server with exactly `environment` in the app's support folder,
  // its output appended to server.log; `onEnd` as Launcher::launch.
  Launcher::Result launch(const std::map<std::string, std::string>& environment,
                          std::function<void(Termination)> onEnd) const;

  // Prepares server.log for a launch: rotates a file larger than 8 MiB to
  // server.log.1 (one older generation), opens it for appending and writes the
  // banner. Returns the descriptor (close-on-exec; the launcher hands it to the
  // server as its output), or one of the null device when the log cannot be
  // opened. Never fails.
  static int openLog(const Paths& paths,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Appends `text` to an existing server.log; failures are ignored.
  static void appendToLog(const Paths& paths, std::string_view text);
  // The server listens beyond this machine: a literal address outside loopback.
  static bool bindsBeyondLoopback(std::string_view bind);

  static constexpr std::uintmax_t kLogRotateAbove = 8388608;

 private:
  const Paths& paths_;
  std::shared_ptr<Launcher> launcher_;
};

// The failure text when the server to launch is missing or cannot be run: where
// the app looked, and how the server gets there.
std::string missingServerText(const Paths& paths);

}  // namespace qm::desktop
