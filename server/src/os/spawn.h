#pragma once
// The one way the server starts a child process.
//
// Every child (git, ssh, rsync, tar) is started by spawn_child, so every child
// gets the same hygiene: it inherits no descriptor besides its three standard
// streams (whatever close-on-exec state the rest of the process left them in,
// so a child can never keep the database lock or the listening socket alive),
// SIGPIPE and every other signal back at its default action, and an empty
// signal mask. Callers choose the streams and the process group.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/unique_fd.h"

namespace qm::os {

// One environment change: set `name` to `value`, or remove it when `value` is empty.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// A fully built process description. The child's environment is the server's
// own environment with `env` applied in order.
struct Command {
  std::string program;  // looked up on the server's PATH when it holds no "/"
  std::vector<std::string> args;
  std::vector<EnvChange> env;
  std::optional<std::filesystem::path> cwd;
  // A bare `program` is looked up on PATH once and its path kept
  // (os/program_path.h), for a program started again and again.
  bool keep_program_path = false;

  // Appends a set (or, with nullopt, a removal) to `env`.
  Command& set_env(std::string name, std::optional<std::string> value);
  // The value `env` gives `name` (the last change wins); nullopt when removed or
  // never changed.
  std::optional<std::string> env_value(const std::string& name) const;
  // The command as one line, for log lines: program and arguments, space separated.
  std::string display() const;
};

// Where one standard stream of the child goes.
struct Stream {
  enum class Kind { Null, Pipe, Fd };
  Kind kind = Kind::Null;
  int fd = -1;  // Kind::Fd: a descriptor of the caller, duplicated onto the stream

  static Stream null() { return {Kind::Null, -1}; }
  static Stream pipe() { return {Kind::Pipe, -1}; }
  // The caller keeps ownership of `fd` (close it after spawn_child returns).
  static Stream from_fd(int fd) { return {Kind::Fd, fd}; }
};

struct SpawnOptions {
  Stream stdin_stream = Stream::null();
  Stream stdout_stream = Stream::pipe();
  Stream stderr_stream = Stream::pipe();
  // 0: the child leads a new process group (its group id is its pid), so the
  // watchdog can kill it with all its descendants. A positive id joins that
  // group (the second child of a pipeline). Nothing: stay in the server's group.
  std::optional<pid_t> process_group = 0;
};

// A started child. The pipes are the parent's ends of the streams that asked for
// Stream::pipe(); the others are empty. All of them are close-on-exec.
struct Child {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Starts `command`. Throws std::system_error with the operating system's error
// when the child cannot be started (program missing, no permission, no
// processes left); nothing is left running then. The caller must reap the child
// (wait_child).
// A program, argument, environment change or folder holding a NUL byte is a
// programming error (std::invalid_argument, nothing started): the child would
// read it only up to the NUL, a different name from the one the server checked.
Child spawn_child(const Command& command, const SpawnOptions& options);

// Waits for `pid` to end, retrying on EINTR. Gives the raw wait status, or throws
// std::system_error when the wait itself fails.
int wait_child(pid_t pid);

// Waits for `pid` to end without reaping it, retrying on EINTR; throws
// std::system_error when the wait fails. While the ended child stays unreaped its
// pid and process group id cannot be reused, so a watchdog that may still kill
// the group must be stopped between this wait and wait_child.
void wait_child_exit(pid_t pid);

}  // namespace qm::os
