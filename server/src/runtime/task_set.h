#pragma once
// TaskSet: background tasks whose ends their owner waits for, each spawned with
// a tag that comes back with its end (a supervisor's poller and indexer, with
// the kind and attempt of each).
//
// Each member runs on a strand of its own, like spawn_task's tasks. join_next
// gives one ended member at a time, in the order they ended:
//   Normal    the member returned;
//   Panicked  an exception escaped it: that is its panic, reported here with
//             the exception and not logged (the owner decides);
//   NoResult  it was aborted and unwound with operation_aborted.
// Dropping the set, or abort_all(), aborts every member still running; an
// aborted member stops at its next suspension point. Nothing waits for them.
//
// The set belongs to one owner: spawn, join_next and abort_all are called by
// one coroutine (or from one strand). Members end on any thread.
// join_next may lose a race in a runtime::FirstOf wait: the end it took is then
// kept there, never lost.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace qm::runtime {

enum class TaskEnd { Normal, Panicked, NoResult };

template <class Tag>
struct JoinedTask {
  Tag tag;
  TaskEnd end = TaskEnd::Normal;
  std::exception_ptr panic;  // set for Panicked only
};

namespace detail {

// The untyped part: members by id, their ends, the waiting owner.
class TaskSetCore {
 public:
  struct Ended {
    std::uint64_t id = 0;
    TaskEnd end = TaskEnd::Normal;
    std::exception_ptr panic;
  };

  TaskSetCore();
  ~TaskSetCore();  // aborts every member still running
  TaskSetCore(const TaskSetCore&) = delete;
  TaskSetCore& operator=(const TaskSetCore&) = delete;

  std::uint64_t spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
  void abort_all();
  std::optional<Ended> try_take();
  bool has_ended() const;
  // Ends when a member has ended and not been taken (at once when one is
  // waiting), or when no member is left. Honours cancellation.
  boost::asio::awaitable<void> wait_for_end();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace detail

template <class Tag>
class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() = default;  // the core's end aborts the members
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` on a strand of `ex`.
  void spawn(const boost::asio::any_io_executor& ex, Tag tag, boost::asio::awaitable<void> task) {
    const std::uint64_t id = core_.spawn(ex, std::move(task));
    tags_.emplace(id, std::move(tag));
  }

  // The next member's end; nothing when the set holds no member (then it does
  // not wait).
  boost::asio::awaitable<std::optional<JoinedTask<Tag>>> join_next() {
    for (;;) {
      std::optional<JoinedTask<Tag>> joined = try_join_next();
      if (joined.has_value() || tags_.empty()) co_return joined;
      co_await core_.wait_for_end();
    }
  }

  // The same without waiting: nothing when no member has ended.
  std::optional<JoinedTask<Tag>> try_join_next() {
    std::optional<JoinedTask<Tag>> joined;
    auto ended = core_.try_take();
    if (!ended) return joined;
    auto it = tags_.find(ended->id);
    joined.emplace(JoinedTask<Tag>{std::move(it->second), ended->end, std::move(ended->panic)});
    tags_.erase(it);
    return joined;
  }

  void abort_all() { core_.abort_all(); }

  // Whether a member has ended and waits to be joined (join_next gives it at once).
  bool has_ended() const { return core_.has_ended(); }

  // Members not yet joined, whether still running or ended.
  std::size_t size() const { return tags_.size(); }
  bool empty() const { return tags_.empty(); }

 private:
  detail::TaskSetCore core_;
  std::unordered_map<std::uint64_t, Tag> tags_;
};

}  // namespace qm::runtime
