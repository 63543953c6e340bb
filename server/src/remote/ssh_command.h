#pragma once
// How ssh is started for a source: always by name (the user's own ssh
// configuration and agent pick identity, port and user; the server passes only
// the host alias), always in batch mode with short connection limits, never
// sharing a master connection. The host alias comes from a stored row, so it is
// checked at every use before it reaches a command line.
#include <array>
#include <string>
#include <string_view>

#include "os/spawn.h"
#include "remote/outcome.h"
#include "store/rows.h"

namespace qm::remote {

// The options of every ssh run, in this order.
inline constexpr std::array<std::string_view, 6> SSH_OPTIONS = {
    "BatchMode=yes",         "ConnectTimeout=5", "ServerAliveInterval=10",
    "ServerAliveCountMax=3", "ControlMaster=no", "ControlPath=none"};

// The source's host alias, or why nothing may be run: "SSH source has no host"
// (none stored) or "SSH source has an invalid host" (empty, a leading "-", or a
// byte other than an ASCII letter, digit, ".", "_" or "-"). Both offline.
Outcome<std::string> checked_host(const store::Source& source);

// ssh with SSH_OPTIONS, "--", `host` and `remote_command` as one argument.
os::Command ssh_command(const std::string& host, std::string remote_command);

// The value of rsync's "--rsh=": ssh with SSH_OPTIONS as "-o" words.
std::string rsync_remote_shell();

}  // namespace qm::remote
