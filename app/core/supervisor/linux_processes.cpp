#include "core/supervisor/linux_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// This glibc's header declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files/read_file.h"

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

// Owned by the child handle and its waiter thread; the pidfd closes with the last.
struct ChildState {
  pid_t pid = -1;
  int pidfd = -1;
  std::atomic<bool> running{true};
  ~ChildState() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  pid_t pid() const override { return state_->pid; }
  bool running() const override { return state_->running.load(); }
  void signal(int signo) override {
    // Once reaped the pidfd names a finished process: the call fails with ESRCH
    // and no other process can be hit.
    if (state_->running.load()) ::pidfd_send_signal(state_->pidfd, signo, nullptr, 0);
  }

 private:
  std::shared_ptr<ChildState> state_;
};

Termination waitForEnd(int pidfd) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) == 0) break;
    if (errno == EINTR) continue;
    // Reaped by someone else: the status is lost.
    return {Termination::Reason::exit, -1};
  }
  if (info.si_code == CLD_EXITED) return {Termination::Reason::exit, info.si_status};
  return {Termination::Reason::signal, info.si_status};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::string text(int error) { return std::generic_category().message(error); }

// A process's stat line and environment, bounded like every file the app did
// not write; the kernel shows them as regular files of size 0.
constexpr std::size_t kProcFileLimit = 16 * 1048576;

std::optional<std::string> readProcFile(const fs::path& path) {
  return readFileBounded(path, kProcFileLimit);
}

fs::path procOf(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

class PidfdProcess final : public PinnedProcess {
 public:
  explicit PidfdProcess(int fd) : fd_(fd) {}
  ~PidfdProcess() override { ::close(fd_); }
  bool signal(int signo) override { return ::pidfd_send_signal(fd_, signo, nullptr, 0) == 0; }
  bool exited() const override {
    // A pidfd reads as ready once its process has ended.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
};

}  // namespace

Launcher::Result PosixLauncher::launch(const LaunchRequest& request,
                                       std::function<void(Termination)> onEnd) {
  std::vector<std::string> vars;
  vars.reserve(request.environment.size());
  for (const auto& [name, value] : request.environment) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = request.executable.string();
  char* argv[] = {program.data(), nullptr};

  SpawnSetup s;
  ::posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&s.actions, request.output, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&s.actions, request.output, STDERR_FILENO);
  ::posix_spawn_file_actions_addchdir_np(&s.actions, request.workingDirectory.c_str());
  // Whatever the app holds open (sockets, the web engine's pipes, files without
  // close-on-exec) stays with the app.
  ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // The app ignores SIGPIPE and may block signals on its thread; the server
  // starts with the defaults.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&s.attr, &all);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv, envp.data());
  if (rc != 0) return text(rc);

  auto state = std::make_shared<ChildState>();
  state->pid = pid;
  // The child cannot be reaped by anyone else before this: it is ours and no
  // code of the app waits for any child, so its id still names it.
  state->pidfd = ::pidfd_open(pid, 0);
  if (state->pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return "cannot follow the server process: " + text(error);
  }
  try {
    std::thread([state, onEnd = std::move(onEnd)] {
      const Termination end = waitForEnd(state->pidfd);
      state->running.store(false);
      onEnd(end);
    }).detach();
  } catch (const std::system_error& e) {
    ::pidfd_send_signal(state->pidfd, SIGKILL, nullptr, 0);
    waitForEnd(state->pidfd);
    return std::string("cannot follow the server process: ") + e.what();
  }
  return std::shared_ptr<ChildProcess>(std::make_shared<PosixChild>(std::move(state)));
}

std::optional<pid_t> parentPidFromStat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string rest(stat.substr(close + 1));
  char state = 0;
  long ppid = -1;
  if (std::sscanf(rest.c_str(), " %c %ld", &state, &ppid) != 2 || ppid < 0) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

std::optional<std::string> ProcInspector::executableName(pid_t pid) const {
  std::error_code ec;
  const fs::path exe = fs::read_symlink(procOf(pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string name = exe.filename().string();
  // The kernel marks an executable that was replaced on disk (a rebuild).
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

std::optional<pid_t> ProcInspector::parentPid(pid_t pid) const {
  const auto stat = readProcFile(procOf(pid) / "stat");
  if (!stat) return std::nullopt;
  return parentPidFromStat(*stat);
}

std::optional<std::string> ProcInspector::environmentValue(pid_t pid, std::string_view name) const {
  const auto environ = readProcFile(procOf(pid) / "environ");
  if (!environ) return std::nullopt;
  std::string_view all(*environ);
  while (!all.empty()) {
    const auto end = all.find('\0');
    const std::string_view entry = all.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::unique_ptr<PinnedProcess> ProcInspector::pin(pid_t pid) const {
  if (pid <= 0) return nullptr;
  const int fd = ::pidfd_open(pid, 0);
  if (fd < 0) return nullptr;
  return std::make_unique<PidfdProcess>(fd);
}

}  // namespace qm::desktop
