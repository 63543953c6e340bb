#pragma once
// The copy of a remote folder for a host without rsync: "tar c" on the host,
// streamed over ssh into a local "tar x". Runs on the caller's blocking job.
//
// ssh leads a new process group and the local tar joins it, so the one
// watchdog (1800 s, the job's CancelFlag) ends both with a single kill. ssh
// reads the null device, never the server's own input.
#include <filesystem>
#include <string>

#include "remote/outcome.h"
#include "store/rows.h"

namespace qm::remote {

// Copies the contents of `remote_folder` on the source's host into `destination`
// (an existing, empty folder). Failures, all offline unless classified from
// ssh's or tar's error output: "SSH source has no host" / "... an invalid host",
// "could not start SSH archive: {error}", "could not wait for SSH archive:
// {error}", "copying the repository did not finish within 30 minutes",
// "copying the repository was stopped", "could not run local tar: {error}", the
// classifier's failure for "SSH archive" (ssh failed) or "local archive
// extraction" (tar failed).
Outcome<std::monostate> archive_copy(const store::Source& source, const std::string& remote_folder,
                                     const std::filesystem::path& destination);

}  // namespace qm::remote
