#pragma once
// The runs of ssh and rsync for a source: ssh_run for one remote shell command,
// run_labelled for any prepared ssh or rsync command. Both run on the caller's
// blocking job, in a process group of their own that the runner's watchdog
// kills at the limit or when the job's request is abandoned; neither takes a
// git limiter permit. A process that ran to its end is returned whatever its
// exit status: the caller reads it.
#include <cstdint>
#include <string>
#include <string_view>

#include "os/child_run.h"
#include "remote/outcome.h"
#include "store/rows.h"

namespace qm::remote {

// The runner's failures become offline SourceFailures: "could not run {label}:
// {error}", "{label} did not finish within {limit_secs}s", "{label} was stopped:
// the request was abandoned".
Outcome<os::ChildOutput> run_labelled(std::string_view label, os::Command command,
                                    std::uint64_t limit_secs);

// Runs `remote_command` on the source's host (checked_host first: nothing runs
// without a valid alias) under the label "ssh" with 60 seconds.
Outcome<os::ChildOutput> ssh_run(const store::Source& source, std::string remote_command);

}  // namespace qm::remote
