/*
 * Turns the runner's exceptions into failure values; ssh_run checks the host, then goes through
 * run_labelled, so both report alike.
 */
#include "remote/run_labelled.h"

#include "remote/ssh_command.h"

namespace qm::remote {

namespace {
constexpr std::uint64_t kRemoteCommandSecs = 60;
}  // namespace

Outcome<os::ChildOutput> run_labelled(std::string_view label, os::Command command,
                                    std::uint64_t limit_secs) {
  try {
    return os::run_process(std::move(command), limit_secs, true);
  } catch (const os::ProcessError& error) {
    // The limit is passed again because the timeout message names it.
    return SourceFailure{error.describe(label, limit_secs), SourceStatus::offline};
  }
}

Outcome<os::ChildOutput> ssh_run(const store::Source& source, std::string remote_command) {
  Outcome<std::string> host = checked_host(source);
  // Returning here guarantees that the std::get below finds a host.
  if (const SourceFailure* failure = failure_of(host)) return *failure;
  return run_labelled("ssh", ssh_command(std::get<std::string>(host), std::move(remote_command)),
                      kRemoteCommandSecs);
}

}  // namespace qm::remote
