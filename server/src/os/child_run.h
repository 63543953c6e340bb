#pragma once
// ChildRun: one child process run from its start to its reaping. Every child
// the server runs goes through it, whatever the program, so each one keeps the
// same rules:
//   - the child is started by spawn_child (spawn.h) as the leader of a new
//     process group, and is listed in the running-command registry
//     (running_commands.h) from its start until it has been reaped;
//   - a watchdog (watchdog.h) kills the whole group at the time limit or, when
//     the run uses it, once the current thread's CancelFlag is set
//     (runtime/job_flags.h); a flag already set starts nothing;
//   - the group is only ever killed while the child is unreaped: the run waits
//     for the child's end without reaping it, stops the watchdog, and only then
//     reaps, because a reaped pid (and so the group id) may be handed to a
//     stranger at once;
//   - a run that did not finish throws ProcessError, whatever the program.
// What differs between runs is in ChildRunOptions and in finish(): whether
// standard output is kept whole or handed to a sink as it arrives.
//
// Synchronous: the owning thread (a blocking-pool thread in the server) writes
// the child's input and reads its output itself; the watchdog is the only side
// thread. One thread uses a ChildRun at a time.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "os/running_commands.h"
#include "os/spawn.h"
#include "os/unique_fd.h"
#include "os/watchdog.h"

namespace qm::os {

// The result of a child (git, ssh, rsync, tar) that ran to its end, whatever its
// exit status.
struct ChildOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The raw wait status: 0 is exit code 0; when the low 7 bits are zero the exit
  // code is bits 8 to 15, otherwise the low 7 bits are the signal that ended it.
  std::int32_t status = 0;

  bool success() const { return status == 0; }
  bool exited() const { return (status & 0x7f) == 0; }
  int exit_code() const { return (status >> 8) & 0xff; }
  int signal() const { return status & 0x7f; }
  bool core_dumped() const { return (status & 0x80) != 0; }
};

// Why a run gave no ChildOutput. It carries no words of its own: the caller says
// what failed (describe()).
class ProcessError : public std::exception {
 public:
  enum class Kind {
    Spawn,      // the child could not be started, or waiting for it failed
    TimedOut,   // the watchdog killed it at the time limit
    Cancelled,  // the request was abandoned (before the start, or while it ran)
  };
  static ProcessError spawn(std::error_code error) { return ProcessError(Kind::Spawn, error); }
  static ProcessError timed_out() { return ProcessError(Kind::TimedOut, {}); }
  static ProcessError cancelled() { return ProcessError(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  // The operating system's error (Kind::Spawn only).
  const std::error_code& error() const { return error_; }
  const char* what() const noexcept override;

  // The usual wording: "could not run {program}: {system error}",
  // "{program} did not finish within {limit_secs}s",
  // "{program} was stopped: the request was abandoned".
  std::string describe(std::string_view program, std::uint64_t limit_secs) const;

 private:
  ProcessError(Kind kind, std::error_code error) : kind_(kind), error_(error) {}
  Kind kind_;
  std::error_code error_;
};

// A system error as messages show it: the system's description, a space and
// "(os error N)".
std::string system_error_text(const std::error_code& error);

struct ChildRunOptions {
  // The watchdog kills the group once this has passed. Every run of the server
  // sets one; the default is none.
  std::chrono::milliseconds time_limit = std::chrono::milliseconds::max();
  // Whether the CancelFlag in the current thread's cancel slot (if any) stops the run.
  bool use_cancel_flag = true;
  // Written to the child's standard input, which is closed after them; a child
  // that stops reading simply does not get the rest. Nothing: the null device.
  std::optional<std::string> stdin_bytes;
  // Standard error is kept up to this many bytes and the rest read and dropped.
  // Nothing: it goes to the null device.
  std::optional<std::size_t> stderr_keep_bytes = SIZE_MAX;
};

class ChildRun {
 public:
  // Takes the next bytes of standard output as they arrive; false stops the run.
  using StdoutSink = std::function<bool(std::string_view bytes)>;

  // Starts `command` (the run sets the standard streams and the process group
  // itself). Throws ProcessError: Cancelled when the run uses the cancel flag
  // and it is already set (nothing started, nothing registered), Spawn when the
  // child or the watchdog cannot be started (nothing left running). A NUL byte in
  // the command is spawn_child's std::invalid_argument, passed through: a fault
  // of the caller, never an outcome of the run.
  ChildRun(const Command& command, ChildRunOptions options);
  // A run that was not finished (a sink threw) kills the group, stops the
  // watchdog and reaps the child here.
  ~ChildRun();
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  pid_t pid() const { return pid_; }

  // Writes the input, reads both outputs to their end, waits for the child and
  // reaps it. Called once. With a sink, standard output goes to it chunk by
  // chunk on this thread (the result's stdout_bytes stays empty); when the sink
  // returns false the group is killed at once and the status says so. Without
  // one, standard output is kept whole. Once the group is killed nothing more is
  // read; until then a descendant that keeps a pipe open keeps the run going,
  // up to the time limit. Throws ProcessError: TimedOut or Cancelled when the watchdog killed the
  // group (even if the child ended by itself meanwhile), Spawn when waiting for
  // the child failed. An exception from the sink passes through unchanged.
  ChildOutput finish(const StdoutSink& sink = {});

 private:
  // Reads and writes the pipes until they are all closed or the group was killed.
  void pump(const StdoutSink& sink, ChildOutput& out);
  // Kills the group, stops the watchdog and reaps; for runs that did not finish.
  void end_unfinished() noexcept;

  std::optional<std::string> stdin_bytes_;
  std::optional<std::size_t> stderr_keep_bytes_;
  pid_t pid_ = -1;  // -1 once reaped (or never started)
  UniqueFd stdin_pipe_;
  UniqueFd stdout_pipe_;
  UniqueFd stderr_pipe_;
  // Becomes readable when the watchdog has killed the group, so that reading
  // stops even when an escaped descendant holds the pipes open.
  UniqueFd kill_notice_;
  std::optional<RunningRegistration> registration_;
  std::optional<Watchdog> watchdog_;
};

// Runs `command` to its end with the input on the null device and both outputs
// kept whole. `limit_secs` bounds the run; with `use_cancel_flag` the flag in the
// current thread's cancel slot (if any) stops it. Throws ProcessError.
ChildOutput run_process(Command command, std::uint64_t limit_secs, bool use_cancel_flag);

}  // namespace qm::os
