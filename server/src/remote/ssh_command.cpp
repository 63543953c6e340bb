/*
 * Checks the host alias and builds the ssh call in two shapes from the same SSH_OPTIONS: separate
 * arguments for a direct run, one string for rsync to split.
 */
#include "remote/ssh_command.h"

namespace qm::remote {

namespace {

bool host_byte_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

Outcome<std::string> checked_host(const store::Source& source) {
  if (!source.ssh_host) return SourceFailure{"SSH source has no host", SourceStatus::offline};
  const std::string& host = *source.ssh_host;
  // The empty test comes first because front() is undefined on an empty string.
  bool valid = !host.empty() && host.front() != '-';
  for (char c : host) valid = valid && host_byte_allowed(c);
  if (!valid) return SourceFailure{"SSH source has an invalid host", SourceStatus::offline};
  return host;
}

os::Command ssh_command(const std::string& host, std::string remote_command) {
  os::Command command;
  command.program = "ssh";
  for (std::string_view option : SSH_OPTIONS) {
    command.args.emplace_back("-o");
    command.args.emplace_back(option);
  }
  command.args.emplace_back("--");
  command.args.push_back(host);
  command.args.push_back(std::move(remote_command));
  return command;
}

std::string rsync_remote_shell() {
  std::string out = "ssh";
  for (std::string_view option : SSH_OPTIONS) {
    // Joined without quoting, so no option may hold a space; the result begins "ssh
    // -oBatchMode=yes -oConnectTimeout=5".
    out += " -o";
    out += option;
  }
  return out;
}

}  // namespace qm::remote
