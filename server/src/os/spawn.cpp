#include "os/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "os/program_path.h"

extern char** environ;

namespace qm::os {

namespace {

[[noreturn]] void throw_errno(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

// posix_spawn's objects with their destroy calls tied to scope.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() {
    if (int rc = posix_spawn_file_actions_init(&actions))
      throw_errno(rc, "posix_spawn_file_actions_init");
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    if (int rc = posix_spawnattr_init(&attr)) throw_errno(rc, "posix_spawnattr_init");
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct PipePair {
  UniqueFd read_end;
  UniqueFd write_end;
};

PipePair make_pipe() {
  int fds[2];
  // Both ends close-on-exec: the child gets its end only through dup2 below,
  // and no other child started meanwhile by another thread inherits either.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  PipePair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // With a standard stream of the server closed, a pipe end could land on 0, 1
  // or 2 and be overwritten by the dup2 of another stream before its own.
  for (UniqueFd* end : {&pair.read_end, &pair.write_end}) {
    if (end->get() <= STDERR_FILENO) {
      int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved < 0) throw_errno(errno, "fcntl");
      end->reset(moved);
    }
  }
  return pair;
}

// Arranges one standard stream of the child. `child_end` keeps the child's end
// of a pipe alive until the spawn is done; `parent_end` receives the other end.
void plan_stream(FileActions& fa, const Stream& stream, int target, bool child_reads,
                 UniqueFd& child_end, UniqueFd& parent_end) {
  int rc = 0;
  switch (stream.kind) {
    case Stream::Kind::Null:
      rc = posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null",
                                            child_reads ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stream::Kind::Pipe: {
      PipePair p = make_pipe();
      if (child_reads) {
        child_end = std::move(p.read_end);
        parent_end = std::move(p.write_end);
      } else {
        child_end = std::move(p.write_end);
        parent_end = std::move(p.read_end);
      }
      rc = posix_spawn_file_actions_adddup2(&fa.actions, child_end.get(), target);
      break;
    }
    case Stream::Kind::Fd:
      if (stream.fd < 0) throw_errno(EBADF, "spawn stream");
      rc = posix_spawn_file_actions_adddup2(&fa.actions, stream.fd, target);
      break;
  }
  if (rc != 0) throw_errno(rc, "posix_spawn_file_actions");
}

std::vector<std::string> build_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const EnvChange& change : changes) {
    const std::string prefix = change.name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.value) env.push_back(prefix + *change.value);
  }
  return env;
}

void refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return;
  std::string shown(text);
  std::replace(shown.begin(), shown.end(), '\0', '?');
  throw std::invalid_argument("child process " + std::string(what) + " holds a NUL byte: " + shown);
}

// Before anything is opened: a string cut at its NUL must never reach a child.
void refuse_nul_bytes(const Command& command) {
  refuse_nul(command.program, "program");
  for (const std::string& arg : command.args) refuse_nul(arg, "argument");
  for (const EnvChange& change : command.env) {
    refuse_nul(change.name, "environment name");
    if (change.value) refuse_nul(*change.value, "environment value");
  }
  if (command.cwd) refuse_nul(command.cwd->native(), "folder");
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Command& Command::set_env(std::string name, std::optional<std::string> value) {
  env.push_back({std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string> Command::env_value(const std::string& name) const {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  return std::nullopt;
}

std::string Command::display() const {
  std::string out = program;
  for (const std::string& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

Child spawn_child(const Command& command, const SpawnOptions& options) {
  refuse_nul_bytes(command);
  FileActions fa;
  Child child;
  UniqueFd child_in, child_out, child_err;
  plan_stream(fa, options.stdin_stream, STDIN_FILENO, true, child_in, child.stdin_pipe);
  plan_stream(fa, options.stdout_stream, STDOUT_FILENO, false, child_out, child.stdout_pipe);
  plan_stream(fa, options.stderr_stream, STDERR_FILENO, false, child_err, child.stderr_pipe);
  // Whatever else is open in the server (database files and their locks,
  // listening and accepted sockets, other children's pipes) stays with the
  // server, whether or not its opener asked for close-on-exec.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1)) {
    throw_errno(rc, "posix_spawn_file_actions_addclosefrom_np");
  }
  if (command.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&fa.actions, command.cwd->c_str())) {
      throw_errno(rc, "posix_spawn_file_actions_addchdir_np");
    }
  }

  SpawnAttr sa;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // The server ignores SIGPIPE; an ignored signal would stay ignored in the
  // child, and git relies on SIGPIPE to stop when its reader goes away.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  if (options.process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, *options.process_group);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<std::string> env_texts = build_environment(command.env);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = -1;
  const std::optional<std::filesystem::path> kept =
      command.keep_program_path ? program_on_path(command.program) : std::nullopt;
  int rc = 0;
  bool kept_failed = false;
  if (kept) {
    rc = posix_spawn(&pid, kept->c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
    // The kept path stopped working (the program was removed or moved): the
    // search by name decides this start, and the next one searches afresh.
    if (rc == ENOENT || rc == ENOTDIR || rc == EACCES || rc == ENOEXEC) {
      forget_program_path(command.program);
      kept_failed = true;
    }
  }
  if (!kept || kept_failed) {
    rc = posix_spawnp(&pid, command.program.c_str(), &fa.actions, &sa.attr, argv.data(),
                      envp.data());
  }
  if (rc != 0) throw_errno(rc, "posix_spawn");
  child.pid = pid;
  return child;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno(errno, "waitpid");
  }
  return status;
}

void wait_child_exit(pid_t pid) {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) throw_errno(errno, "waitid");
  }
}

}  // namespace qm::os
