#pragma once
// Background tasks: a coroutine spawned on the runtime together with the
// handle that stops it; a fire-and-forget caller drops the handle and the task
// runs on. Aborting never waits; the task stops at its next suspension point
// (an operation that honours cancellation ends at once, any other is finished
// first). An exception escaping a task ends that task only and is logged;
// nothing else notices. Tasks whose ends someone waits for go in a TaskSet
// (runtime/task_set.h).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace qm::runtime {

namespace detail {
struct TaskControl;
}

class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to stop; safe from any thread, any number of times, also
  // after the task ended (then nothing happens).
  void abort() const;
  bool finished() const;

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor&, boost::asio::awaitable<void>,
                               std::string);
  explicit TaskHandle(std::shared_ptr<detail::TaskControl> control)
      : control_(std::move(control)) {}
  std::shared_ptr<detail::TaskControl> control_;
};

// Starts `task` on `ex`. An exception that ends the task is logged with `name`
// as every task failure is (runtime::log_task_failure), except the
// operation_aborted of a task that was aborted: an abort is not a failure.
// The task runs on a strand of `ex`, so an abort never races its steps.
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                      std::string name);

}  // namespace qm::runtime
