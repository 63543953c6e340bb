/*
 * Runs the login shell with a printf command whose output lands in a temporary file, then turns
 * that text into a PATH and an SSH_AUTH_SOCK. loginShellValues() spawns, polls and reaps the shell
 * and gives an empty map on failure; resolve() merges the map with the inherited environment, so
 * failure and success take the same path. The merged result sits in resolved_ under lock_, and
 * warmUp() and resolveInBackground() merely fill it ahead of time.
 */
#include "core/supervisor/login_shell_environment.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/utf8.h"
#include "core/files/file_ops.h"
#include "core/platform/system_log.h"

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxOutput = 1 << 20;
constexpr std::chrono::milliseconds kPoll{20};
constexpr std::chrono::milliseconds kKillGrace{1000};
constexpr std::string_view kMarker = "@vmark ";

// nanosleep writes the time still to go back into ts, so a sleep cut short by a signal resumes
// instead of starting over.
void pause(std::chrono::milliseconds d) {
  struct timespec ts {
    static_cast<time_t>(d.count() / 1000), static_cast<long>((d.count() % 1000) * 1000000)
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// True once `pid` has ended; it stays a zombie (not reaped), so its process id,
// and with it the group id, cannot be handed to another process meanwhile.
bool hasExited(pid_t pid) {
  // Zeroed because waitid with WNOHANG also returns 0 while the child still runs, and si_pid then
  // has to read as 0.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // An error such as ECHILD counts as ended, so the polling loops do not run on to their
    // deadline; an interrupted call is asked again.
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<std::string> LoginShellEnvironment::systemLoginShell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_shell || !*found->pw_shell) {
    return std::nullopt;
  }
  return std::string(found->pw_shell);
}

namespace {

std::optional<std::string> homeOf(const std::string& user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// Splits at the first "=", so a value may hold more of them: "@vmark PATH=/a=b" gives PATH the
// value "/a=b". Other lines, such as a profile's greeting, are skipped, and a repeated name keeps
// its last value.
std::map<std::string, std::string> parseMarkers(const std::string& text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(kMarker)) {
      line.remove_prefix(kMarker.size());
      const auto eq = line.find('=');
      if (eq != std::string_view::npos) {
        values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      }
    }
    start = end + 1;
  }
  return values;
}

}  // namespace

const std::vector<std::string>& LoginShellEnvironment::fallbackDirs() {
  static const std::vector<std::string> dirs = {"/usr/local/bin",  "/usr/bin",  "/bin",
                                                "/usr/local/sbin", "/usr/sbin", "/sbin"};
  return dirs;
}

LoginShellEnvironment::LoginShellEnvironment(
    EnvironmentSnapshot env, fs::path home,
    std::function<std::optional<std::string>()> passwdLoginShell, std::chrono::milliseconds timeout)
    : env_(std::move(env)),
      home_(std::move(home)),
      passwdLoginShell_(std::move(passwdLoginShell)),
      timeout_(timeout) {}

std::string LoginShellEnvironment::loginShellProgram() const {
  if (auto shell = env_.get("SHELL")) return *shell;
  if (passwdLoginShell_) {
    if (auto shell = passwdLoginShell_()) return *shell;
  }
  return "/bin/sh";
}

std::map<std::string, std::string> LoginShellEnvironment::loginShellValues() {
  const std::string shell = loginShellProgram();
  // The leading newline puts the first marker at the start of a line even when the profile printed
  // text without ending it. The ":-" form prints an unset SSH_AUTH_SOCK as empty, also under a
  // profile's "set -u".
  const std::string command =
      "printf '\\n@vmark PATH=%s\\n@vmark SSH_AUTH_SOCK=%s\\n' \"$PATH\" \"${SSH_AUTH_SOCK:-}\"";

  fs::path tempDir = "/tmp";
  if (auto t = env_.nonEmpty("TMPDIR"); t && fs::path(*t).is_absolute()) tempDir = *t;
  const fs::path outPath = tempDir / ("veld-mark-shell-" + randomUuid() + ".txt");
  // One exclusive open: nobody can have planted the name, or a link under it.
  const int out = ::open(outPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return {};
  struct Cleanup {
    int fd;
    const fs::path& path;
    ~Cleanup() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } cleanup{out, outPath};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added: stdout is copied from `out` before descriptors from 3 up
  // are closed, and the copy does not inherit O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own process group, so a time-out can end the profile's children too;
  // default signal handling, whatever this process blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group named by the child's own id, which is why killpg(pid) works below.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Filled completely before pointers are taken, since a growing vector moves its strings and
  // would leave envp dangling.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env_.all()) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = shell, a1 = "-l", a2 = "-c", a3 = command;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {};

  const auto deadline = Clock::now() + timeout_;
  while (!hasExited(pid) && Clock::now() < deadline) pause(kPoll);
  if (!hasExited(pid)) {
    ::killpg(pid, SIGTERM);
    const auto killAt = Clock::now() + kKillGrace;
    while (!hasExited(pid) && Clock::now() < killAt) pause(kPoll);
    // The shell is not reaped yet, so the group id still names its group.
    ::killpg(pid, SIGKILL);
    reap(pid);
    systemLog().write(kTimeoutLine);
    return {};
  }
  reap(pid);

  std::string bytes;
  char buf[8192];
  // The shell's stdout shares this descriptor's file offset, which now stands after what it wrote;
  // pread with its own offset starts at the beginning without a seek.
  for (off_t offset = 0; bytes.size() < kMaxOutput;) {
    const ssize_t n = ::pread(out, buf, std::min(sizeof buf, kMaxOutput - bytes.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  auto values = parseMarkers(base::lossy_utf8(bytes));
  // A PATH without a slash names no absolute folder, so it is dropped and resolve() takes the
  // app's own.
  if (auto it = values.find("PATH");
      it != values.end() && it->second.find('/') == std::string::npos) {
    values.erase(it);
  }
  return values;
}

// The lock is held while the shell runs. A failed capture is cached like a good one, so the shell
// is not tried again.
LoginShellEnvironment::Resolved LoginShellEnvironment::resolve() {
  std::lock_guard guard(lock_);
  if (resolved_) return *resolved_;
  const auto values = loginShellValues();

  std::string base;
  if (auto it = values.find("PATH"); it != values.end()) {
    base = it->second;
  } else if (auto own = env_.get("PATH")) {
    base = *own;
  }
  std::vector<std::string> dirs;
  for (std::size_t start = 0; start <= base.size();) {
    std::size_t end = base.find(':', start);
    if (end == std::string::npos) end = base.size();
    if (end > start) dirs.push_back(base.substr(start, end - start));
    start = end + 1;
  }
  // Appended when absent, so the shell's order wins: "/opt/bin:/bin" keeps its two folders in
  // front and gains the other five.
  for (const auto& dir : fallbackDirs()) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  Resolved result;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (i) result.path.push_back(':');
    result.path += dirs[i];
  }

  result.sshAuthSock = env_.get("SSH_AUTH_SOCK");
  if (auto it = values.find("SSH_AUTH_SOCK"); it != values.end() && !it->second.empty()) {
    std::string sock = it->second;
    // stat does not expand "~". For "~git/s" slash is 4, so user is "git" and rest "/s"; for "~/s"
    // user is empty and home_ is used.
    if (sock.starts_with('~')) {
      const auto slash = sock.find('/');
      const std::string user =
          sock.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      const std::string rest = slash == std::string::npos ? "" : sock.substr(slash);
      if (user.empty()) {
        sock = home_.string() + rest;
      } else if (auto h = homeOf(user)) {
        sock = *h + rest;
      }
    }
    // The shell's value replaces the inherited one if something exists at that path; a stale one
    // leaves the inherited value in place.
    struct stat st;
    if (::stat(sock.c_str(), &st) == 0) result.sshAuthSock = sock;
  }
  resolved_ = result;
  return result;
}

// The detached thread keeps a bare `this`, so the object must outlive the resolve() it runs.
void LoginShellEnvironment::warmUp() {
  std::thread([this] { resolve(); }).detach();
}

Task<void> LoginShellEnvironment::resolveInBackground() {
  auto job = [this] { resolve(); };
  [[maybe_unused]] const std::optional<bool> ran = co_await onWorker(job);
}

}  // namespace qm::desktop
