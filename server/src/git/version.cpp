/*
 * Runs `git --version` at most once while a result is cached and turns its output into a pair of
 * numbers. The cache and the probe share one mutex, held for the whole run of git, so a second
 * caller blocks instead of starting another process. Failures become empty text, which parses to
 * (0, 0) like any text without a version.
 */
#include "git/version.h"

#include <charconv>
#include <mutex>
#include <optional>

#include "git/command.h"
#include "runtime/log.h"

namespace qm::git {

namespace {

constexpr std::string_view kTarget = "veld_mark::git::exec";
constexpr std::uint64_t kProbeLimitSecs = 10;

std::mutex probe_mu;
std::optional<GitVersion> probed;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string probe_text() {
  os::Command command;
  command.program = "git";
  // The first git start: git's path is looked up here and kept.
  command.keep_program_path = true;
  command.args = {"--version"};
  try {
    os::ChildOutput output = run_process(std::move(command), kProbeLimitSecs, false);
    // A non-zero exit falls through to the general warning below, while a timeout returns early,
    // so one failure logs one warning.
    if (output.success()) return decode_lossy(output.stdout_bytes);
  } catch (const os::ProcessError& e) {
    if (e.kind() == os::ProcessError::Kind::TimedOut) {
      logging::warn(kTarget, "`git --version` did not answer within 10s; assuming an old git");
      return {};
    }
  }
  logging::warn(kTarget, "could not read git's version; assuming an old git");
  return {};
}

}  // namespace

GitVersion parse_git_version(std::string_view text) {
  std::string_view word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end > pos && text[pos] >= '0' && text[pos] <= '9') {
      word = text.substr(pos, end - pos);
      break;
    }
    pos = end;
  }
  GitVersion version;
  std::uint32_t numbers[2] = {0, 0};
  int found = 0;
  std::size_t start = 0;
  // Stops after two parts: for "2.41.0.windows.1" it reads 2 and 41 and never looks at the rest.
  for (int part_index = 0; part_index < 2 && !word.empty(); ++part_index) {
    std::size_t dot = word.find('.', start);
    std::string_view part =
        word.substr(start, dot == std::string_view::npos ? word.npos : dot - start);
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The whole part must be digits: "2.41-rc1" gives (2, 0), because parsing the second part
    // stops at the "-".
    if (ec == std::errc() && ptr == part.data() + part.size() && !part.empty())
      numbers[found++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  version.major = numbers[0];
  version.minor = numbers[1];
  return version;
}

GitVersion git_version() {
  std::lock_guard lock(probe_mu);
  // A failed probe is stored too, as (0, 0), so git is not started again on later calls.
  if (!probed) probed = parse_git_version(probe_text());
  return *probed;
}

void reset_git_version_for_tests() {
  std::lock_guard lock(probe_mu);
  probed.reset();
}

}  // namespace qm::git
