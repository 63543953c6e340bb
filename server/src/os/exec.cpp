#include "os/exec.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/os_error.h"

namespace qm::os {

namespace {

// What the reader threads and the watchdog tell the runner.
struct Message {
  enum class Kind { Stdout, Stderr, Killed };
  Kind kind;
  std::string bytes;
};

// An unbounded many-to-one channel that knows when every sender is gone.
class Channel {
 public:
  // One sender's share: sends, and counts itself out when destroyed.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {
      std::lock_guard lock(ch_->mu_);
      ++ch_->senders_;
    }
    Sender(Sender&& other) noexcept = default;
    Sender(const Sender&) = delete;
    ~Sender() {
      if (!ch_) return;
      {
        std::lock_guard lock(ch_->mu_);
        --ch_->senders_;
      }
      ch_->ready_.notify_one();
    }
    void send(Message m) const {
      {
        std::lock_guard lock(ch_->mu_);
        ch_->queue_.push_back(std::move(m));
      }
      ch_->ready_.notify_one();
    }

   private:
    std::shared_ptr<Channel> ch_;
  };

  enum class Got { Message, Disconnected, TimedOut };

  // Waits for the next message until `deadline` (none: no limit).
  Got receive(Message& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !queue_.empty() || senders_ == 0; };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, ready)) return Got::TimedOut;
    } else {
      ready_.wait(lock, ready);
    }
    if (queue_.empty()) return Got::Disconnected;
    out = std::move(queue_.front());
    queue_.pop_front();
    return Got::Message;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Message> queue_;
  int senders_ = 0;
};

void reader_thread(UniqueFd pipe, Message::Kind kind, Channel::Sender sender) {
  std::string bytes = drain_thread(std::move(pipe));
  sender.send({kind, std::move(bytes)});
}

// Waits until `pid` has ended, without reaping it: while the zombie stands, its
// pid and group id cannot be reused, so the watchdog's group kill can never
// reach a stranger between this wait and stop_watchdog.
std::error_code wait_for_exit(pid_t pid) {
  try {
    wait_child_exit(pid);
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

// Reaps `pid` and gives the raw status.
std::error_code reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {errno, std::generic_category()};
  }
  return {};
}

// After a failure to create a side thread: end the child and its group and reap it.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  (void)reap(pid, status);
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

GitOutput run_process(Command command, std::uint64_t limit_secs, bool use_cancel_flag) {
  std::optional<CancelFlag> cancel;
  if (use_cancel_flag) cancel = runtime::current_cancel_flag();
  if (cancel && cancel->is_set()) throw ProcessError::cancelled();

  SpawnOptions options;
  options.stdin_stream = Stream::null();
  options.stdout_stream = Stream::pipe();
  options.stderr_stream = Stream::pipe();
  options.process_group = 0;
  Child child;
  try {
    child = spawn_child(command, options);
  } catch (const std::system_error& e) {
    throw ProcessError::spawn(e.code());
  }
  const pid_t pid = child.pid;
  RunningRegistration registration;

  auto channel = std::make_shared<Channel>();
  std::optional<Watchdog> watchdog;
  try {
    std::thread(reader_thread, std::move(child.stdout_pipe), Message::Kind::Stdout,
                Channel::Sender(channel))
        .detach();
    std::thread(reader_thread, std::move(child.stderr_pipe), Message::Kind::Stderr,
                Channel::Sender(channel))
        .detach();
    auto kill_sender = std::make_shared<Channel::Sender>(channel);
    // Capped (at about 136 years) so the conversion cannot overflow.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(std::min<std::uint64_t>(limit_secs, 1ull << 32)));
    watchdog.emplace(spawn_watchdog(pid, limit, cancel, [kill_sender]() mutable {
      kill_sender->send({Message::Kind::Killed, {}});
      kill_sender.reset();
    }));
  } catch (const std::system_error& e) {
    // A reader thread that did start ends when the killed group's pipes close.
    kill_and_reap(pid);
    throw ProcessError::spawn(e.code());
  }

  std::optional<std::string> out, err;
  bool bounded = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (!(out && err)) {
    if (bounded) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    Message m;
    Channel::Got got = channel->receive(m, bounded ? deadline : std::nullopt);
    if (got != Channel::Got::Message) break;
    switch (m.kind) {
      case Message::Kind::Stdout:
        out = std::move(m.bytes);
        break;
      case Message::Kind::Stderr:
        err = std::move(m.bytes);
        break;
      case Message::Kind::Killed:
        bounded = true;
        break;
    }
  }

  const std::error_code wait_error = wait_for_exit(pid);
  const KillState killed = stop_watchdog(*watchdog);
  int status = 0;
  std::error_code reap_error;
  if (!wait_error) reap_error = reap(pid, status);

  switch (killed) {
    case KillState::TimeLimit:
      throw ProcessError::timed_out();
    case KillState::Cancelled:
      throw ProcessError::cancelled();
    case KillState::NotKilled:
      break;
  }
  if (wait_error) throw ProcessError::spawn(wait_error);
  if (reap_error) throw ProcessError::spawn(reap_error);
  return GitOutput{out ? std::move(*out) : std::string(), err ? std::move(*err) : std::string(),
                   static_cast<std::int32_t>(status)};
}

}  // namespace qm::os
