#pragma once
// The child-process runner: every git, ssh, rsync and tar run of the server that
// does not parse its output while it runs goes through run_process. A run starts
// one child in its own process group (spawn.h), collects both output streams
// completely, waits for it and says how it ended. The watchdog (watchdog.h)
// kills the group at the time limit or when the request's CancelFlag is set,
// and the child is listed in the running-command registry (running_commands.h)
// for its whole life.
//
// Everything here is synchronous and runs on blocking-pool threads. A request's
// CancelFlag reaches the runner through the current thread's cancel slot, which
// the blocking-job routine fills with with_cancel_flag (runtime/job_flags.h).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/cancel_flag.h"
#include "os/pipe_threads.h"
#include "os/running_commands.h"
#include "os/spawn.h"
#include "os/watchdog.h"
#include "runtime/job_flags.h"

namespace qm::os {

// The result of a child that ran to its end, whatever its exit status. (The name
// is historical: it serves every program, not only git.)
struct GitOutput {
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

// Why run_process produced no GitOutput. It carries no words of its own: the
// caller says what failed (describe()).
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

// Runs `command` to its end. The runner sets the standard streams (stdin from the
// null device, stdout and stderr to pipes) and a new process group itself.
// `limit_secs` bounds the run; with `use_cancel_flag` the flag in the current
// thread's cancel slot (if any) stops the run: a flag already set starts nothing.
// Output is held whole in memory. Throws ProcessError.
GitOutput run_process(Command command, std::uint64_t limit_secs, bool use_cancel_flag);

}  // namespace qm::os
