#pragma once
// LoginShellEnvironment: the PATH and SSH_AUTH_SOCK of the user's login shell, which
// the server needs to find git and ssh and reach the SSH agent; a desktop
// session's own environment often lacks what the user's profile adds.
//
// The login shell runs once per app run, in a process group of its own, with
// three seconds to print two marker lines. On time-out its whole group gets
// SIGTERM, SIGKILL up to a second later, and the shell is reaped, so neither a
// hanging profile nor its children outlive the capture. Whatever fails, the
// result falls back to the app's own values, with the usual tool folders added.
//
// resolve() may be called from any thread; the first call runs the shell under
// a lock that makes concurrent callers wait for it and then share its result.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/environment.h"
#include "core/runtime/task.h"

namespace qm::desktop {

class LoginShellEnvironment {
 public:
  struct Resolved {
    std::string path;                        // folders joined with ":"
    std::optional<std::string> sshAuthSock;  // none when neither side has one
  };

  // Folders always added to the search path, in this order.
  static const std::vector<std::string>& fallbackDirs();
  // The line written to the system log when the shell did not answer in time.
  static constexpr std::string_view kTimeoutLine =
      "Quillmere: the login shell did not answer within 3 s; using the default PATH";

  // The user's shell in the password database (nothing when it cannot be read).
  static std::optional<std::string> systemLoginShell();

  // `home` expands "~" in the shell's SSH_AUTH_SOCK. Without SHELL the shell is
  // the one `passwdLoginShell` names, else /bin/sh. `timeout` bounds the shell.
  LoginShellEnvironment(
      EnvironmentSnapshot env, std::filesystem::path home,
      std::function<std::optional<std::string>()> passwdLoginShell = systemLoginShell,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  Resolved resolve();
  // Starts resolve() on a thread of its own and returns at once.
  void warmUp();
  // Ends once resolve() has run on a worker thread, so the result is cached.
  Task<void> resolveInBackground();

 private:
  std::map<std::string, std::string> loginShellValues();
  std::string loginShellProgram() const;

  EnvironmentSnapshot env_;
  std::filesystem::path home_;
  std::function<std::optional<std::string>()> passwdLoginShell_;
  std::chrono::milliseconds timeout_;
  std::mutex lock_;
  std::optional<Resolved> resolved_;
};

}  // namespace qm::desktop
