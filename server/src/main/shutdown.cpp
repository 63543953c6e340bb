#include "main/shutdown.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/decimal.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "base/whitespace.h"
#include "runtime/exit.h"
#include "runtime/log.h"

namespace qm::main {

namespace {

namespace asio = boost::asio;

// Signal sets are never destroyed on purpose: destroying one puts the default
// action back, and a second SIGTERM during the stop must be swallowed, not fatal.
// A static list keeps them reachable, so a leak checker does not report them and
// fail the process at exit.
asio::signal_set* kept_signal_set(const asio::any_io_executor& ex) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<asio::signal_set>>();
  std::lock_guard lock(mutex);
  return kept->emplace_back(std::make_unique<asio::signal_set>(ex)).get();
}

boost::asio::awaitable<void> first_signal() {
  auto ex = co_await asio::this_coro::executor;
  auto* signals = kept_signal_set(ex);
  try {
    signals->add(SIGINT);
    signals->add(SIGTERM);
  } catch (const std::exception&) {
    co_return;  // a handler that cannot be installed starts the stop at once
  }
  co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
}

// A descriptor that turns readable the moment the process ends; -1 when the
// kernel gives none (too old, out of descriptors).
int open_process_descriptor(std::uint32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// Completes when the descriptor of the process turns readable: it has ended.
boost::asio::awaitable<void> process_ended(asio::posix::stream_descriptor& process) {
  co_await process.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

boost::asio::awaitable<void> parent_gone(std::optional<std::string> text,
                                         std::chrono::milliseconds interval,
                                         std::function<int()> current_parent,
                                         std::function<void()> checked) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::uint32_t> parent;
  if (text) parent = parse_parent_pid(*text);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  if (!parent) {
    // No usable parent id: this branch never completes.
    if (checked) checked();
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return;
  }
  // The parent's own descriptor wakes this branch as the app ends, however it
  // ends (a crash, SIGKILL), where the periodic check alone left the server up
  // to a tick behind. It is opened before the first check, so a parent that is
  // already gone, or an id taken by another process since, fails that check.
  // The checks stay: they cover a kernel without such descriptors.
  std::optional<asio::posix::stream_descriptor> process;
  if (const int fd = open_process_descriptor(*parent); fd >= 0) process.emplace(ex, fd);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (static_cast<std::uint64_t>(current_parent()) != *parent) break;
    if (checked) checked();
    // A tick that comes late is not made up: one check per interval is enough.
    next += interval;
    timer.expires_at(next);
    if (!process) {
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    const auto woken = co_await (timer.async_wait(asio::use_awaitable) || process_ended(*process));
    if (woken.index() == 1) break;
  }
  logging::warn("veld_mark", "the app that started this server has exited");
}

std::optional<std::string> parent_pid_from_env() {
  const char* raw = std::getenv("VELDMARK_PARENT_PID");
  if (!raw || !base::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace

std::optional<std::uint32_t> parse_parent_pid(std::string_view text) {
  return base::parse_decimal<std::uint32_t>(base::trim_unicode_whitespace(text));
}

boost::asio::awaitable<void> shutdown_signal(ShutdownOptions options) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::string> text =
      options.parent_pid_text ? options.parent_pid_text : parent_pid_from_env();
  std::function<int()> current_parent = options.current_parent;
  if (!current_parent) current_parent = [] { return ::getppid(); };
  co_await (first_signal() || parent_gone(std::move(text), options.parent_check_interval,
                                          std::move(current_parent),
                                          std::move(options.on_parent_checked)));

  std::function<void()> forced_exit = options.forced_exit;
  if (!forced_exit) forced_exit = [] { runtime::exit_process(0); };
  std::function<void(std::function<void()>)> start_thread = options.start_thread;
  if (!start_thread) start_thread = [](std::function<void()> body) { std::thread(body).detach(); };
  try {
    start_thread([delay = options.forced_exit_after, forced_exit = std::move(forced_exit)] {
      std::this_thread::sleep_for(delay);
      forced_exit();
    });
  } catch (const std::system_error& e) {
    logging::error("veld_mark", "failed to spawn thread: " + base::os_error_text(e.code()) +
                                    "; the stop has no time bound");
  }
}

}  // namespace qm::main
