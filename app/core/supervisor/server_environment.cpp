// ServerController: the environment a launch gets, its signature, and server.log.
#include "core/supervisor/server_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/timestamp.h"
#include "core/platform/app_info.h"
#include "core/settings/app_settings.h"
#include "core/platform/paths.h"

namespace qm::desktop {
namespace fs = std::filesystem;

ServerController::Environment ServerController::environment(const EnvironmentSnapshot& inherited,
                                                            const ShellEnvironment::Resolved& shell,
                                                            const Paths& paths,
                                                            const AppSettings& settings,
                                                            long parentPid) {
  Environment env(inherited.all().begin(), inherited.all().end());
  env["PATH"] = shell.path;
  if (shell.sshAuthSock) env["SSH_AUTH_SOCK"] = *shell.sshAuthSock;
  env["VELDMARK_NATIVE"] = "1";
  env["VELDMARK_CODE_ROOT"] = settings.codeRoot.get();
  env["VELDMARK_DB_PATH"] = paths.database().string();
  env["VELDMARK_ARTIFACTS_DIR"] = paths.artifacts().string();
  env["VELDMARK_INDEX_DB_PATH"] = paths.indexDatabase().string();
  env["VELDMARK_STATIC_DIR"] = paths.webRoot().string();
  env["VELDMARK_BIND"] = "127.0.0.1:" + std::to_string(settings.port.get());
  env["VELDMARK_INDEX_ENABLED"] = settings.indexingEnabled.get() ? "true" : "false";
  env["VELDMARK_SEARCH_TOKENIZER"] = settings.tokenizer.get();
  env["VELDMARK_PARENT_PID"] = std::to_string(parentPid);
  if (!env.contains("VELDMARK_LOG")) env["VELDMARK_LOG"] = std::string(kDefaultServerLogFilter);
  for (auto& [name, value] : settings.extraEnvironmentPairs()) env[name] = value;
  return env;
}

std::string ServerController::signature(const Environment& environment) {
  std::string out;
  // The map is ordered by byte value, the order wanted.
  for (const auto& [name, value] : environment) {
    if (!name.starts_with("VELDMARK_") || name == "VELDMARK_PARENT_PID") continue;
    if (!out.empty()) out.push_back('\n');
    out += name + "=" + value;
  }
  return out;
}

int ServerController::openLog(const Paths& paths, std::chrono::system_clock::time_point now) {
  const fs::path log = paths.serverLog();
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  if (!ec && size > kLogRotateAbove) {
    const fs::path older = log.string() + ".1";
    fs::remove(older, ec);
    fs::rename(log, older, ec);
  }
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string stamp = base::format_rfc3339(
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count(), 0);
  const std::string banner = "\n=== " + std::string(AppInfo::displayName) + " app " +
                             std::string(AppInfo::version) + " (" + std::string(AppInfo::build) +
                             ") starting server at " + stamp + " ===\n";
  [[maybe_unused]] auto n = ::write(fd, banner.data(), banner.size());
  return fd;
}

void ServerController::appendToLog(const Paths& paths, std::string_view text) {
  const int fd = ::open(paths.serverLog().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace qm::desktop
