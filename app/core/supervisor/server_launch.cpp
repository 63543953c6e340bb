/*
 * Checks that the server binary can be run, prepares its log and hands both to the launcher with
 * the environment. launch() does not call missingServer(), so a caller wanting the explanatory
 * text must ask for it separately. The log is found by path each time: openLog() creates it and
 * keeps a descriptor for the server, while appendToLog() opens it briefly for one message. Both
 * append, so the app's banners and the server's output can share the file.
 */
#include "core/supervisor/server_launch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/timestamp.h"
#include "core/files/log_rotation.h"
#include "core/platform/app_info.h"
#include "core/platform/paths.h"

namespace qm::desktop {
namespace fs = std::filesystem;

// Only a reference to the paths is kept, so they must outlive this object.
ServerLaunch::ServerLaunch(const Paths& paths, std::shared_ptr<Launcher> launcher)
    : paths_(paths), launcher_(std::move(launcher)) {}

std::optional<std::string> ServerLaunch::missingServer() const {
  const fs::path binary = paths_.serverBinary();
  std::error_code ec;
  // The regular-file test is needed because X_OK also succeeds on a directory that may be
  // searched.
  if (fs::is_regular_file(binary, ec) && ::access(binary.c_str(), X_OK) == 0) return std::nullopt;
  return missingServerText(paths_);
}

Launcher::Result ServerLaunch::launch(const std::map<std::string, std::string>& environment,
                                      std::function<void(Termination)> onEnd) const {
  // The folders come first because opening the log creates a file but no missing parent folder.
  paths_.ensureDirectories();
  const int log = openLog(paths_);
  if (const auto bind = environment.find("VELDMARK_BIND");
      bind != environment.end() && bindsBeyondLoopback(bind->second)) {
    appendToLog(paths_, "=== app: warning: the server listens on " + bind->second +
                            ", beyond this machine ===\n");
  }
  LaunchRequest request{paths_.serverBinary(), environment, paths_.appSupport(), log};
  // The descriptor must stay open until the launcher returns; this function then closes its own
  // copy whatever the result.
  auto result = launcher_->launch(request, std::move(onEnd));
  ::close(log);
  return result;
}

int ServerLaunch::openLog(const Paths& paths, std::chrono::system_clock::time_point now) {
  const fs::path log = paths.serverLog();
  // Rotation precedes the open because a descriptor stays with its file even after that file is
  // renamed.
  rotateLog(log, kLogRotateAbove);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // With no usable log the server can still start, its output discarded.
  if (fd < 0) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string stamp = base::format_rfc3339(
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count(), 0);
  const std::string banner = "\n=== " + std::string(AppInfo::displayName) + " app " +
                             std::string(AppInfo::version) + " (" + std::string(AppInfo::build) +
                             ") starting server at " + stamp + " ===\n";
  [[maybe_unused]] auto n = ::write(fd, banner.data(), banner.size());
  return fd;
}

void ServerLaunch::appendToLog(const Paths& paths, std::string_view text) {
  // Without O_CREAT, a missing log stays missing and the text is dropped.
  const int fd = ::open(paths.serverLog().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

bool ServerLaunch::bindsBeyondLoopback(std::string_view bind) {
  std::string_view host = bind;
  // The last colon separates the port, as IPv6 addresses contain colons themselves: "[::1]:8080"
  // leaves "[::1]".
  if (const auto colon = bind.rfind(':'); colon != std::string_view::npos)
    host = bind.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string h(host);
  in_addr v4;
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) != 127;
  in6_addr v6;
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] != 127;
    return true;
  }
  return false;  // not an address: the server refuses it and says so
}

std::string missingServerText(const Paths& paths) {
  const std::string where = paths.abbreviated(paths.serverBinary());
  if (paths.serverBinaryNamed()) {
    return "The server named by VELDMARK_SERVER_BINARY is missing or cannot be run (" + where +
           "). Point that setting at a built quillmere-server, or remove it to use the one "
           "beside the app.";
  }
  return "The server is missing: Quillmere looked for quillmere-server beside itself, at " +
         where +
         ", and found nothing it can run. Install it with the app (cmake --install), or build "
         "it in the source tree with make build, which puts it in build/app/bin.";
}

}  // namespace qm::desktop
