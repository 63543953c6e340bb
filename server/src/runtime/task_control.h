#pragma once
// The machinery under TaskHandle and TaskSet: one coroutine on a strand of its
// own, the cancellation signal that aborts it, and a callback for its end.
// Not for use outside runtime/.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <functional>
#include <memory>

namespace qm::runtime::detail {

struct TaskControl {
  explicit TaskControl(const boost::asio::any_io_executor& e);
  // The task runs on a strand of its own: on a runtime with several threads
  // the abort's emit must not run beside the task, which installs and clears
  // the signal's slot handler as it awaits.
  boost::asio::any_io_executor ex;
  // Emitted only on `ex`, the strand the task's operations complete on.
  boost::asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
};

// Called once, on the task's strand, when the task has ended: with the
// exception that escaped it (null for a normal end) and whether it had been
// aborted by then.
using TaskEndCallback = std::function<void(std::exception_ptr, bool aborted)>;

std::shared_ptr<TaskControl> start_task(const boost::asio::any_io_executor& ex,
                                        boost::asio::awaitable<void> task, TaskEndCallback on_end);

// Safe from any thread, any number of times, also after the end.
void abort_task(const std::shared_ptr<TaskControl>& control);

// The operation_aborted with which an aborted task unwinds: no failure of its own.
bool ended_by_abort(const std::exception_ptr& error, bool aborted);

}  // namespace qm::runtime::detail
