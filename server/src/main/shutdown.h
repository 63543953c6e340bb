#pragma once
// The shutdown trigger: completes once, when SIGINT or SIGTERM arrives or when
// the process named by VELDMARK_PARENT_PID is no longer this server's parent
// (checked at once, then once a second, and woken at once when that process
// ends, through a descriptor of it). Before it returns it starts the
// forced-exit thread, which ends the process with status 0 four seconds later
// whatever is still running, so a stuck job cannot keep the app waiting.
//
// Nothing is installed before the routine first runs: the HTTP server starts
// awaiting it only once serving begins, so during start-up SIGINT and SIGTERM
// keep their default action. Once installed, the signals stay caught for the
// life of the process: a second SIGINT or SIGTERM during the stop is swallowed
// and does not end the process sooner.
//
// A forced-exit thread that cannot be started is logged ("failed to spawn
// thread") and the routine still completes: serving stops as it would, only
// without the four-second bound. Failing instead would leave the server
// serving, since only the trigger's completion starts the stop.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::main {

struct ShutdownOptions {
  std::chrono::milliseconds forced_exit_after{4000};
  std::chrono::milliseconds parent_check_interval{1000};
  // The value of VELDMARK_PARENT_PID; read from the environment when unset.
  std::optional<std::string> parent_pid_text;
  // What the forced-exit thread does; ends the process with status 0 by default.
  std::function<void()> forced_exit;
  // Starts the forced-exit thread running the given body, detached; throws
  // std::system_error when no thread can be made. A plain std::thread by
  // default; tests make it fail.
  std::function<void(std::function<void()>)> start_thread;
  // Called each time the parent watch has looked and found no reason to stop:
  // after every check that found the parent still there, and once when there is
  // no usable id to watch. Lets tests count checks instead of waiting a while.
  std::function<void()> on_parent_checked;
  // This process's parent id; ::getppid() by default. Tests name a process of
  // their own as the parent, since they cannot kill their real one.
  std::function<int()> current_parent;
};

// The parent process id of VELDMARK_PARENT_PID: Unicode white space trimmed, an
// optional "+", decimal digits of an unsigned 32-bit number. Anything else
// (empty, "-", other characters, too large) gives nothing: no parent watch.
std::optional<std::uint32_t> parse_parent_pid(std::string_view text);

boost::asio::awaitable<void> shutdown_signal(ShutdownOptions options = {});

}  // namespace qm::main
