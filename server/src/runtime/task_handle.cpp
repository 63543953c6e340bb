#include "runtime/task_handle.h"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.h"

namespace qm::runtime {
namespace detail {

struct TaskControl {
  explicit TaskControl(const boost::asio::any_io_executor& e) : ex(boost::asio::make_strand(e)) {}
  // The task runs on a strand of its own: on a runtime with several threads
  // the abort's emit must not run beside the task, which installs and clears
  // the signal's slot handler as it awaits.
  boost::asio::any_io_executor ex;
  // Emitted only on `ex`, the strand the task's operations complete on.
  boost::asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
};

}  // namespace detail

void TaskHandle::abort() const {
  if (!control_ || control_->finished.load()) return;
  control_->aborted.store(true);
  boost::asio::post(control_->ex, [c = control_] {
    if (!c->finished.load()) c->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !control_ || control_->finished.load(); }

TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                      std::string name) {
  auto control = std::make_shared<detail::TaskControl>(ex);
  boost::asio::co_spawn(
      control->ex, std::move(task),
      boost::asio::bind_cancellation_slot(
          control->signal.slot(), [control, name = std::move(name)](std::exception_ptr e) {
            control->finished.store(true);
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (const boost::system::system_error& se) {
              // An aborted task unwinds with operation_aborted; that is no
              // failure. The same error in a task nobody aborted is one.
              if (se.code() == boost::asio::error::operation_aborted && control->aborted.load())
                return;
            } catch (...) {
            }
            runtime::log_task_failure(name, e);
          }));
  return TaskHandle(std::move(control));
}

}  // namespace qm::runtime
