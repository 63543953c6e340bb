#include "runtime/task_set.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/async_wait.h"
#include "runtime/task_control.h"

namespace qm::runtime::detail {

// Shared with the members' end callbacks, which may run after the set is gone.
struct TaskSetCore::Shared {
  std::mutex mu;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskControl>> running;
  std::deque<Ended> ended;
  std::list<std::shared_ptr<Waiter>> waiters;
};

TaskSetCore::TaskSetCore() : shared_(std::make_shared<Shared>()) {}

TaskSetCore::~TaskSetCore() { abort_all(); }

std::uint64_t TaskSetCore::spawn(const boost::asio::any_io_executor& ex,
                                 boost::asio::awaitable<void> task) {
  std::uint64_t id;
  {
    std::lock_guard lock(shared_->mu);
    id = shared_->next_id++;
    // Listed before it starts, so that abort_all finds it from now on.
    shared_->running.emplace(id, nullptr);
  }
  std::weak_ptr<Shared> weak = shared_;
  auto control = start_task(ex, std::move(task), [weak, id](std::exception_ptr e, bool aborted) {
    auto shared = weak.lock();
    if (!shared) return;  // the set is gone: nobody asks how it ended
    Ended end{id, TaskEnd::Normal, nullptr};
    if (ended_by_abort(e, aborted)) {
      end.end = TaskEnd::NoResult;
    } else if (e) {
      end.end = TaskEnd::Panicked;
      end.panic = e;
    }
    std::list<std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(shared->mu);
      shared->running.erase(id);
      shared->ended.push_back(std::move(end));
      waiting.swap(shared->waiters);
    }
    for (const auto& w : waiting) w->wake();
  });
  std::lock_guard lock(shared_->mu);
  // A member that has ended already is not running any more.
  if (auto it = shared_->running.find(id); it != shared_->running.end()) {
    it->second = std::move(control);
  }
  return id;
}

void TaskSetCore::abort_all() {
  std::vector<std::shared_ptr<TaskControl>> members;
  {
    std::lock_guard lock(shared_->mu);
    for (const auto& [id, control] : shared_->running) {
      if (control) members.push_back(control);
    }
  }
  for (const auto& control : members) abort_task(control);
}

std::optional<TaskSetCore::Ended> TaskSetCore::try_take() {
  std::lock_guard lock(shared_->mu);
  if (shared_->ended.empty()) return std::nullopt;
  Ended end = std::move(shared_->ended.front());
  shared_->ended.pop_front();
  return end;
}

bool TaskSetCore::has_ended() const {
  std::lock_guard lock(shared_->mu);
  return !shared_->ended.empty();
}

boost::asio::awaitable<void> TaskSetCore::wait_for_end() {
  auto ex = co_await boost::asio::this_coro::executor;
  // Named before the co_await: GCC 12 destroys a capturing lambda made inside
  // a co_await expression twice.
  auto enlist = [shared = shared_](const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(shared->mu);
    if (!shared->ended.empty() || shared->running.empty()) return false;
    shared->waiters.remove_if([](const std::shared_ptr<Waiter>& x) { return x->done(); });
    shared->waiters.push_back(w);
    return true;
  };
  co_await async_wait_for(ex, std::move(enlist), std::nullopt, boost::asio::use_awaitable);
}

}  // namespace qm::runtime::detail
