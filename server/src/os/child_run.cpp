#include "os/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "base/os_error.h"
#include "os/sigpipe_block.h"
#include "runtime/job_flags.h"

namespace qm::os {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A deeper pipe lets the child run ahead while a sink works on what it has,
// instead of stalling on a full 64 KiB pipe.
constexpr int kSinkPipeBytes = 1024 * 1024;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Reaps `pid` and gives the raw status.
std::error_code reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// One read into `buffer`: the byte count, 0 at the end of the stream or on an
// error other than an interruption.
std::size_t read_some(int fd, char* buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, kReadChunk);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

}  // namespace

const char* ProcessError::what() const noexcept {
  switch (kind_) {
    case Kind::Spawn:
      return "the process could not be run";
    case Kind::TimedOut:
      return "the process did not finish in time";
    case Kind::Cancelled:
      return "the process was stopped: the request was abandoned";
  }
  return "process error";
}

std::string ProcessError::describe(std::string_view program, std::uint64_t limit_secs) const {
  switch (kind_) {
    case Kind::Spawn:
      return "could not run " + std::string(program) + ": " + system_error_text(error_);
    case Kind::TimedOut:
      return std::string(program) + " did not finish within " + std::to_string(limit_secs) + "s";
    case Kind::Cancelled:
      return std::string(program) + " was stopped: the request was abandoned";
  }
  return std::string(program) + " failed";
}

std::string system_error_text(const std::error_code& error) { return base::os_error_text(error); }

ChildRun::ChildRun(const Command& command, ChildRunOptions options)
    : stdin_bytes_(std::move(options.stdin_bytes)), stderr_keep_bytes_(options.stderr_keep_bytes) {
  std::optional<CancelFlag> cancel;
  if (options.use_cancel_flag) cancel = runtime::current_cancel_flag();
  if (cancel && cancel->is_set()) throw ProcessError::cancelled();

  kill_notice_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!kill_notice_) throw ProcessError::spawn(last_error());

  SpawnOptions spawn;
  spawn.stdin_stream = stdin_bytes_ ? Stream::pipe() : Stream::null();
  spawn.stdout_stream = Stream::pipe();
  spawn.stderr_stream = stderr_keep_bytes_ ? Stream::pipe() : Stream::null();
  spawn.process_group = 0;
  Child child;
  try {
    child = spawn_child(command, spawn);
  } catch (const std::system_error& e) {
    throw ProcessError::spawn(e.code());
  }
  pid_ = child.pid;
  stdin_pipe_ = std::move(child.stdin_pipe);
  stdout_pipe_ = std::move(child.stdout_pipe);
  stderr_pipe_ = std::move(child.stderr_pipe);
  try {
    registration_.emplace();
    watchdog_.emplace(
        spawn_watchdog(pid_, options.time_limit, std::move(cancel), [notice = kill_notice_.get()] {
          const std::uint64_t one = 1;
          (void)!::write(notice, &one, sizeof one);
        }));
  } catch (const std::system_error& e) {
    end_unfinished();
    throw ProcessError::spawn(e.code());
  } catch (...) {
    end_unfinished();
    throw;
  }
}

ChildRun::~ChildRun() { end_unfinished(); }

void ChildRun::end_unfinished() noexcept {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  // The watchdog stops before the reap, as in finish().
  if (watchdog_) stop_watchdog(*watchdog_);
  int status = 0;
  (void)reap(pid_, status);
  pid_ = -1;
}

void ChildRun::pump(const StdoutSink& sink, ChildOutput& out) {
  std::optional<SigpipeBlock> sigpipe_block;
  if (stdin_pipe_) {
    // Only this end: the child's end is a separate open file and stays blocking.
    ::fcntl(stdin_pipe_.get(), F_SETFL, ::fcntl(stdin_pipe_.get(), F_GETFL) | O_NONBLOCK);
    sigpipe_block.emplace();
  }
#ifdef F_SETPIPE_SZ
  if (sink) ::fcntl(stdout_pipe_.get(), F_SETPIPE_SZ, kSinkPipeBytes);  // best effort
#endif
  std::string_view input = stdin_bytes_ ? std::string_view(*stdin_bytes_) : std::string_view();
  auto buffer = std::make_unique<char[]>(kReadChunk);

  for (;;) {
    pollfd fds[4];
    nfds_t count = 0;
    const auto watch = [&](const UniqueFd& fd, short events) {
      if (!fd) return -1;
      fds[count] = {fd.get(), events, 0};
      return static_cast<int>(count++);
    };
    const int at_out = watch(stdout_pipe_, POLLIN);
    const int at_err = watch(stderr_pipe_, POLLIN);
    const int at_in = watch(stdin_pipe_, POLLOUT);
    if (count == 0) return;
    const int at_notice = watch(kill_notice_, POLLIN);
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more can be read; the watchdog still ends the child at the limit
    }
    // The killed group's output is of no use: the run throws TimedOut or Cancelled.
    if (fds[at_notice].revents != 0) return;

    if (at_in >= 0 && fds[at_in].revents != 0) {
      const ssize_t n =
          ::write(stdin_pipe_.get(), input.data(), std::min<std::size_t>(input.size(), INT_MAX));
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // EPIPE: the child stopped reading, and gets no more.
      const bool failed = n < 0 && errno != EINTR && errno != EAGAIN;
      if (input.empty() || failed) stdin_pipe_.reset();
    }
    if (at_err >= 0 && fds[at_err].revents != 0) {
      const std::size_t n = read_some(stderr_pipe_.get(), buffer.get());
      if (n == 0) {
        stderr_pipe_.reset();
      } else {
        const std::size_t room =
            *stderr_keep_bytes_ - std::min(*stderr_keep_bytes_, out.stderr_bytes.size());
        out.stderr_bytes.append(buffer.get(), std::min(room, n));
      }
    }
    if (at_out >= 0 && fds[at_out].revents != 0) {
      const std::size_t n = read_some(stdout_pipe_.get(), buffer.get());
      if (n == 0) {
        stdout_pipe_.reset();
      } else if (!sink) {
        out.stdout_bytes.append(buffer.get(), n);
      } else if (!sink(std::string_view(buffer.get(), n))) {
        ::kill(-pid_, SIGKILL);  // at once: the rest of the output is not wanted
        return;
      }
    }
  }
}

ChildOutput ChildRun::finish(const StdoutSink& sink) {
  // A second wait for pid -1 would reap any child of the server.
  if (pid_ <= 0) throw std::logic_error("ChildRun::finish called twice");
  ChildOutput out;
  pump(sink, out);
  // A descendant that escaped the group may still hold a pipe; it gets no reader.
  stdin_pipe_.reset();
  stdout_pipe_.reset();
  stderr_pipe_.reset();

  // The ended child stays unreaped until the watchdog is stopped: while the
  // zombie stands its pid, and so its group id, cannot be reused, so the
  // watchdog's group kill can never reach a stranger.
  std::error_code wait_error;
  try {
    wait_child_exit(pid_);
  } catch (const std::system_error& e) {
    wait_error = e.code();
  }
  const KillState killed = stop_watchdog(*watchdog_);
  int status = 0;
  if (!wait_error) wait_error = reap(pid_, status);
  pid_ = -1;
  registration_.reset();

  switch (killed) {
    case KillState::TimeLimit:
      throw ProcessError::timed_out();
    case KillState::Cancelled:
      throw ProcessError::cancelled();
    case KillState::NotKilled:
      break;
  }
  if (wait_error) throw ProcessError::spawn(wait_error);
  out.status = static_cast<std::int32_t>(status);
  return out;
}

ChildOutput run_process(Command command, std::uint64_t limit_secs, bool use_cancel_flag) {
  ChildRunOptions options;
  // Capped (at about 136 years) so the conversion cannot overflow.
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(std::min<std::uint64_t>(limit_secs, 1ull << 32)));
  options.use_cancel_flag = use_cancel_flag;
  ChildRun run(command, std::move(options));
  return run.finish();
}

}  // namespace qm::os
