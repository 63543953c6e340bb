/*
 * Runs a coroutine on a strand of its own and lets any thread ask it to stop. The cancellation
 * signal is emitted only on that strand, while two atomic flags carry the task's state across
 * threads. start_task reports the end through a callback, and spawn_task supplies one that logs
 * failures.
 */
#include "runtime/task_handle.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/aborted.h"
#include "runtime/runtime.h"
#include "runtime/task_control.h"

namespace qm::runtime {
namespace detail {

TaskControl::TaskControl(const boost::asio::any_io_executor& e) : ex(boost::asio::make_strand(e)) {}

std::shared_ptr<TaskControl> start_task(const boost::asio::any_io_executor& ex,
                                        boost::asio::awaitable<void> task, TaskEndCallback on_end) {
  auto control = std::make_shared<TaskControl>(ex);
  boost::asio::co_spawn(
      control->ex, std::move(task),
      boost::asio::bind_cancellation_slot(
          control->signal.slot(), [control, on_end = std::move(on_end)](std::exception_ptr e) {
            // Set before the callback runs, so an abort from there on returns early.
            control->finished.store(true);
            on_end(e, control->aborted.load());
          }));
  return control;
}

void abort_task(const std::shared_ptr<TaskControl>& control) {
  if (!control || control->finished.load()) return;
  // Stored before the emit is posted, so the end handler of a task cancelled by it reads true.
  control->aborted.store(true);
  boost::asio::post(control->ex, [c = control] {
    // Checked again because the task may have ended while this was queued on the strand.
    if (!c->finished.load()) c->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool ended_by_abort(const std::exception_ptr& error, bool aborted) {
  // An aborted task that ends with some other exception gives false, so that failure is still
  // logged.
  return aborted && is_operation_aborted(error);
}

}  // namespace detail

void TaskHandle::abort() const { detail::abort_task(control_); }

// A default-made handle has no task and counts as finished.
bool TaskHandle::finished() const { return !control_ || control_->finished.load(); }

TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                      std::string name) {
  auto control = detail::start_task(ex, std::move(task),
                                    [name = std::move(name)](std::exception_ptr e, bool aborted) {
                                      // An aborted task unwinds with operation_aborted; that is no
                                      // failure. The same error in a task nobody aborted is one.
                                      if (e && !detail::ended_by_abort(e, aborted))
                                        runtime::log_task_failure(name, e);
                                    });
  return TaskHandle(std::move(control));
}

}  // namespace qm::runtime
