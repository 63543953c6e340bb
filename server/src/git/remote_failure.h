#pragma once
// How a failed remote step (ssh, rsync, tar of an SSH source) is recorded on its
// source: a sentence for the person and the SourceStatus that tells the
// front-end what kind of trouble it is. Every remote step classifies through
// here, so the same error output always gives the same status.
#include <string>
#include <string_view>
#include <system_error>

#include "base/source_status.h"
#include "os/child_run.h"

namespace qm::git {

struct SourceFailure {
  std::string message;  // stored as the source's last error
  SourceStatus status;  // auth_failed, host_key_failed or offline

  bool operator==(const SourceFailure&) const = default;
};

// A step that ran to its end and failed. The status comes from patterns in its
// standard error (ASCII case ignored; authentication before host key, anything
// else offline). The message is that error output trimmed (passwords in URLs
// redacted) or, when it is empty, "{step} failed with exit status: N" /
// "... with signal: N (SIGNAME)".
SourceFailure classify_ssh_failure(std::string_view step, const os::ChildOutput& output);

// A step that could not start, or a local file operation around it:
// "{step}: {system error}", offline.
SourceFailure ssh_io_failure(std::string_view step, const std::error_code& error);

// A wait status as a sentence: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
std::string describe_wait_status(std::int32_t status);

}  // namespace qm::git
