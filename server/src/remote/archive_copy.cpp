#include "remote/archive_copy.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "os/child_run.h"
#include "os/running_commands.h"
#include "os/spawn.h"
#include "os/watchdog.h"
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

  // tar reads ssh's output directly; it joins ssh's group so that one kill of
  // the group (watchdog, or tar failing to start) ends the whole stream.
  os::Command tar;
  tar.program = "tar";
  // As root, tar would otherwise give every file the host's owners, and git
  // refuses a checkout it does not own.
  tar.args = {"-xf", "-", "--no-same-owner", "-C", destination.string()};
  os::SpawnOptions tar_options;
  tar_options.stdin_stream = os::Stream::from_fd(ssh_child.stdout_pipe.get());
  tar_options.stdout_stream = os::Stream::null();
  tar_options.stderr_stream = os::Stream::pipe();
  tar_options.process_group = group;
  std::optional<std::error_code> tar_spawn_error;
  os::ChildOutput tar_output;
  try {
    os::Child tar_child = os::spawn_child(tar, tar_options);
    os::RunningRegistration tar_registration;
    ssh_child.stdout_pipe.reset();  // tar holds the only reading end now
    tar_output.stderr_bytes = read_to_end(tar_child.stderr_pipe.get());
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
  if (ssh_status != 0) {
    return git::classify_ssh_failure("SSH archive", os::ChildOutput{{}, ssh_stderr, ssh_status});
  }
  if (tar_output.status != 0)
    return git::classify_ssh_failure("local archive extraction", tar_output);
  return std::monostate{};
}

}  // namespace qm::remote
