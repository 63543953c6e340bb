#include "remote/archive_copy.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "os/child_run.h"
#include "os/running_commands.h"
#include "os/sigpipe_block.h"
#include "os/spawn.h"
#include "os/unique_fd.h"
#include "os/watchdog.h"
#include "remote/archive_filter.h"
#include "remote/shell_quote.h"
#include "remote/ssh_command.h"
#include "runtime/job_flags.h"

namespace qm::remote {

namespace {

constexpr std::chrono::seconds kArchiveLimit{1800};
constexpr int kArchiveLimitMinutes = 30;

SourceFailure offline(std::string message) { return {std::move(message), SourceStatus::offline}; }

// Reads `fd` to its end. A read error ends the text where it stands: the
// output only feeds an error message.
std::string read_to_end(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

// Writes all of `bytes`; false when the reader is gone or the write fails.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What passing the host's stream on to tar found.
struct Passed {
  std::optional<std::string> refusal;
  bool midway = false;  // refused before the stream ended: the rest was not read
};

// Reads the host's stream from `from` to its end and writes what the filter
// passes to `to`, which is closed at the end. A tar that stops reading gets
// no more, but the stream is still read to its end so that ssh finishes and
// tar's own failure is the one reported; a refused stream stops at once.
Passed pass_filtered(int from, os::UniqueFd to) {
  os::SigpipeBlock sigpipe_block;
  ArchiveFilter filter;
  std::string buffer(std::size_t{64} << 10, '\0');
  std::string passed;
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    passed.clear();
    if (!filter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), passed)) {
      return {filter.refusal(), true};
    }
    if (to && !write_all(to.get(), passed)) to.reset();
  }
  return {filter.finish(), false};
}

// Reaps `pid`; a failed wait is left to the caller's own error path.
int reap(pid_t pid) {
  try {
    return os::wait_child(pid);
  } catch (const std::system_error&) {
    return -1;
  }
}

}  // namespace

Outcome<std::monostate> archive_copy(const store::Source& source, const std::string& remote_folder,
                                     const std::filesystem::path& destination) {
  Outcome<std::string> host = checked_host(source);
  if (const SourceFailure* failure = failure_of(host)) return *failure;
  const std::optional<CancelFlag> cancel = runtime::current_cancel_flag();
  if (cancel && cancel->is_set()) return offline("copying the repository was stopped");

  const os::Command ssh =
      ssh_command(std::get<std::string>(host), "tar -C " + shell_quote(remote_folder) + " -cf - .");
  os::SpawnOptions ssh_options;
  ssh_options.stdin_stream = os::Stream::null();
  ssh_options.process_group = 0;
  os::Child ssh_child;
  try {
    ssh_child = os::spawn_child(ssh, ssh_options);
  } catch (const std::system_error& e) {
    return offline("could not start SSH archive: " + os::system_error_text(e.code()));
  }
  const pid_t group = ssh_child.pid;
  os::RunningRegistration ssh_registration;

  std::optional<os::Watchdog> watchdog;
  try {
    watchdog.emplace(os::spawn_watchdog(group, kArchiveLimit, cancel));
  } catch (const std::system_error& e) {
    ::kill(-group, SIGKILL);
    reap(group);
    return offline("could not start SSH archive: " + os::system_error_text(e.code()));
  }

  std::string ssh_stderr;
  std::thread stderr_reader(
      [fd = ssh_child.stderr_pipe.get(), &ssh_stderr] { ssh_stderr = read_to_end(fd); });

  // tar reads ssh's output through the filter; it joins ssh's group so that
  // one kill of the group (watchdog, a refused stream, or tar failing to
  // start) ends the whole stream.
  os::Command tar;
  tar.program = "tar";
  // As root, tar would otherwise give every file the host's owners, and git
  // refuses a checkout it does not own.
  tar.args = {"-xf", "-", "--no-same-owner", "-C", destination.string()};
  os::SpawnOptions tar_options;
  tar_options.stdin_stream = os::Stream::pipe();
  tar_options.stdout_stream = os::Stream::null();
  tar_options.stderr_stream = os::Stream::pipe();
  tar_options.process_group = group;
  std::optional<std::error_code> tar_spawn_error;
  std::optional<std::string> refusal;
  bool refused_midway = false;
  os::ChildOutput tar_output;
  try {
    os::Child tar_child = os::spawn_child(tar, tar_options);
    os::RunningRegistration tar_registration;
    std::thread tar_stderr_reader([fd = tar_child.stderr_pipe.get(), &tar_output] {
      tar_output.stderr_bytes = read_to_end(fd);
    });
    Passed passed = pass_filtered(ssh_child.stdout_pipe.get(), std::move(tar_child.stdin_pipe));
    refusal = std::move(passed.refusal);
    refused_midway = passed.midway;
    if (refused_midway) ::kill(-group, SIGKILL);  // the rest of the stream is not wanted
    tar_stderr_reader.join();
    tar_output.status = reap(tar_child.pid);
  } catch (const std::system_error& e) {
    tar_spawn_error = e.code();
    ::kill(-group, SIGKILL);
  }
  ssh_child.stdout_pipe.reset();

  std::optional<std::error_code> wait_error;
  try {
    os::wait_child_exit(group);
  } catch (const std::system_error& e) {
    wait_error = e.code();
    ::kill(-group, SIGKILL);  // nothing may outlive a failed run
  }
  stderr_reader.join();
  const os::KillState killed = os::stop_watchdog(*watchdog);
  const int ssh_status = reap(group);
  if (wait_error) {
    return offline("could not wait for SSH archive: " + os::system_error_text(*wait_error));
  }

  if (killed == os::KillState::TimeLimit) {
    return offline("copying the repository did not finish within " +
                   std::to_string(kArchiveLimitMinutes) + " minutes");
  }
  if (killed == os::KillState::Cancelled) return offline("copying the repository was stopped");
  if (tar_spawn_error) {
    return offline("could not run local tar: " + os::system_error_text(*tar_spawn_error));
  }
  if (refused_midway) return offline("the SSH archive was refused: " + *refusal);
  if (ssh_status != 0) {
    return git::classify_ssh_failure("SSH archive", os::ChildOutput{{}, ssh_stderr, ssh_status});
  }
  if (refusal) return offline("the SSH archive was refused: " + *refusal);
  if (tar_output.status != 0)
    return git::classify_ssh_failure("local archive extraction", tar_output);
  return std::monostate{};
}

}  // namespace qm::remote
