#pragma once
// The parts of ServerController that prepare a launch of the server: the
// environment it is started with, the signature by which a running server is
// known to match the current settings, and server.log with its banner. The
// supervisor around them calls these on the main thread before every launch.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/environment.h"
#include "core/shell_environment.h"

namespace qm::desktop {

class AppSettings;
class Paths;

// The server's default log filter: its own targets at info, its HTTP layer at warn.
inline constexpr std::string_view kDefaultServerLogFilter = "veld_mark=info,veld_mark::http=warn";

class ServerController {
 public:
  using Environment = std::map<std::string, std::string>;

  // The whole environment of the server process: the inherited one, then the
  // login shell's PATH and SSH_AUTH_SOCK, the fixed VELDMARK_ settings from the
  // paths and settings, VELDMARK_LOG unless inherited, and last the user's extra
  // lines, which override everything before them.
  static Environment environment(const EnvironmentSnapshot& inherited,
                                 const ShellEnvironment::Resolved& shell, const Paths& paths,
                                 const AppSettings& settings, long parentPid);
  // The same over the shared instances (the shell capture must have finished,
  // or this waits for it) and this process's id.
  static Environment environment();

  // The sorted NAME=value lines of the VELDMARK_ entries but VELDMARK_PARENT_PID,
  // joined by line feeds.
  static std::string signature(const Environment& environment);

  // Prepares server.log for a launch: rotates a file larger than 8 MiB to
  // server.log.1 (one older generation), opens it for appending and writes the
  // banner. Returns the descriptor (close-on-exec; the launcher hands it to the
  // server as its output), or one of the null device when the log cannot be
  // opened. Never fails.
  static int openLog(const Paths& paths,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Appends `text` to an existing server.log; failures are ignored.
  static void appendToLog(const Paths& paths, std::string_view text);

  static constexpr std::uintmax_t kLogRotateAbove = 8388608;
};

}  // namespace qm::desktop
