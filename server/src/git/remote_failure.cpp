/*
 * Turns the outcome of a failed remote step into a message and a status. When the step ran, its
 * error text supplies both, and the wait status is put into words only if that text is blank. When
 * a system error came instead, no patterns are consulted.
 */
#include "git/remote_failure.h"

#include <string.h>

#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/whitespace.h"
#include "git/command.h"

namespace qm::git {

namespace {

// Tested in this order; the first that occurs decides.
constexpr std::array<std::pair<std::string_view, SourceStatus>, 7> kPatterns = {{
    {"permission denied", SourceStatus::auth_failed},
    {"authentication failed", SourceStatus::auth_failed},
    {"too many authentication failures", SourceStatus::auth_failed},
    {"no supported authentication methods", SourceStatus::auth_failed},
    {"host key verification failed", SourceStatus::host_key_failed},
    {"remote host identification has changed", SourceStatus::host_key_failed},
    {"no matching host key type", SourceStatus::host_key_failed},
}};

}  // namespace

std::string describe_wait_status(std::int32_t status) {
  // The two empty members only fill the aggregate, so that ChildOutput's own decoding of the
  // status can be used.
  os::ChildOutput probe{{}, {}, status};
  if (probe.exited()) return "exit status: " + std::to_string(probe.exit_code());
  const int sig = probe.signal();
  std::string out = "signal: " + std::to_string(sig);
  // The name comes without its prefix, KILL for 9, and is null for a number that has none, which
  // then stands alone.
  if (const char* name = ::sigabbrev_np(sig)) out += " (SIG" + std::string(name) + ")";
  if (probe.core_dumped()) out += " (core dumped)";
  return out;
}

SourceFailure classify_ssh_failure(std::string_view step, const os::ChildOutput& output) {
  const std::string decoded = decode_lossy(output.stderr_bytes);
  const std::string text(base::trim_unicode_whitespace(decoded));
  // The patterns are matched against this copy, so they must be lower case; the message keeps the
  // original case.
  const std::string lower = base::ascii_lowercase(text);
  SourceStatus status = SourceStatus::offline;
  // Table order decides, not position in the text: "Host key verification failed" followed by
  // "Permission denied" gives auth_failed.
  for (const auto& [pattern, pattern_status] : kPatterns) {
    if (lower.find(pattern) != std::string::npos) {
      status = pattern_status;
      break;
    }
  }
  if (!text.empty()) return {redact_url_credentials(text), status};
  // Blank output matches no pattern, so the status here is still offline.
  return {std::string(step) + " failed with " + describe_wait_status(output.status), status};
}

SourceFailure ssh_io_failure(std::string_view step, const std::error_code& error) {
  return {std::string(step) + ": " + os::system_error_text(error), SourceStatus::offline};
}

}  // namespace qm::git
