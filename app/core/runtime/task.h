#pragma once
// Task<T>: a coroutine that runs on one executor and resumes only there.
//
// spawn(executor, f(...)) starts a task; its first step is posted, never run
// inline. Inside a task these may be awaited:
//   co_await sleep(d)            -> bool: true when `d` passed, false when cancelled
//   co_await callback<T>(start)  -> optional<T>: `start` gets a Completion<T> that
//                                   any thread may call once
//   co_await onWorker(fn)        -> optional<R>: fn runs on a thread of its own
//   co_await otherTask           -> optional<T> (bool for Task<void>): its end
//   co_await cancelled()         -> bool: whether this task was cancelled; never waits
// An await that had to wait gives nothing (false) once the awaiting task is
// cancelled, even when what it awaited completed meanwhile.
//
// cancel() resumes a suspended task at once with that empty answer, so a sleep
// returns early; what it was waiting for may still complete later but never
// resumes it again. Destroying the Task handle of an unfinished task destroys
// its frame at its current suspension (or, when it is running, as soon as it
// stops): it never resumes. detach() lets a task run to its end on its own.
//
// Handles are used on the executor's thread only. A task holds the objects it
// serves (controllers) by weak_ptr, so their death ends its interest in them.
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/runtime/executor.h"

namespace qm::desktop {

template <class T = void>
class Task;

namespace detail {

// What a task's frame, its handle and its pending wake-ups share. Touched on the
// executor's thread only.
struct TaskCore : std::enable_shared_from_this<TaskCore> {
  std::shared_ptr<Executor> executor;
  std::coroutine_handle<> frame;  // empty once destroyed
  // Counts suspensions; a wake-up names the one it was made for, so a late or
  // second wake-up finds a newer number and does nothing.
  std::uint64_t suspension = 0;
  bool started = false;
  bool suspended = false;
  bool running = false;
  bool cancelled = false;
  bool finished = false;   // returned, threw, or its frame was destroyed
  bool completed = false;  // returned a value (or from a void body)
  bool orphaned = false;
  bool detached = false;
  std::exception_ptr error;
  std::function<void()> onCancel;  // the pending await's clean-up
  std::vector<std::function<void()>> whenFinished;

  virtual ~TaskCore() = default;

  bool at(std::uint64_t id) const { return frame && suspended && suspension == id; }
  // Marks a suspension and returns its number.
  std::uint64_t suspend(std::function<void()> cancelHook = {});
  // Resumes the frame when it still waits at suspension `id`.
  void wake(std::uint64_t id);
  // Posts wake(id) to the executor.
  void wakeLater(std::uint64_t id);
  void start(std::shared_ptr<Executor> on);
  void cancel();
  void release();
  void finish();
  void destroyFrame();
  void afterStep();
};

template <class T>
struct TaskState : TaskCore {
  std::optional<T> value;
};
template <>
struct TaskState<void> : TaskCore {};

struct PromiseBase {
  virtual ~PromiseBase() = default;
  virtual TaskCore& core() = 0;
  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
      h.promise().core().finish();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() { core().error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();
  TaskCore& core() override { return *state; }
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    state->value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  std::shared_ptr<TaskState<void>> state = std::make_shared<TaskState<void>>();
  TaskCore& core() override { return *state; }
  Task<void> get_return_object();
  void return_void() {}
};

// Posts `job` from any thread to an executor that may be gone by then.
void postTo(const std::weak_ptr<Executor>& executor, Job job);
// Runs `job` on a new thread of its own.
void runOnNewThread(std::function<void()> job);

template <class P>
TaskCore& coreOf(std::coroutine_handle<P> h) {
  static_assert(std::is_base_of_v<PromiseBase, P>, "only a Task may await this");
  return h.promise().core();
}

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Result = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  Task(Task&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const { return state_ != nullptr; }
  bool done() const { return state_ && state_->finished; }
  bool cancelled() const { return state_ && state_->cancelled; }
  void cancel() {
    if (state_) state_->cancel();
  }
  // Lets the task run on after this handle is gone.
  void detach() {
    if (!state_) return;
    state_->detached = true;
    if (state_->finished) state_->destroyFrame();
    state_.reset();
  }
  // What the task returned: nothing (false) while it runs or when it did not
  // return. Rethrows what its body threw.
  Result result() const {
    if (state_ && state_->error) std::rethrow_exception(state_->error);
    if constexpr (std::is_void_v<T>) {
      return state_ && state_->completed;
    } else {
      if (!state_ || !state_->completed) return std::nullopt;
      return state_->value;
    }
  }

  // Awaiting another task: starts it on the awaiting task's executor when it has
  // not started; cancelling the awaiting task cancels it too.
  auto operator co_await() & { return Awaiter{state_}; }
  auto operator co_await() && { return Awaiter{state_}; }

  // Internal: starts the task on `executor` (see spawn).
  void start(std::shared_ptr<Executor> executor) { state_->start(std::move(executor)); }

 private:
  void reset() {
    if (state_) std::exchange(state_, nullptr)->release();
  }

  struct Awaiter {
    std::shared_ptr<detail::TaskState<T>> child;
    detail::TaskCore* parent = nullptr;

    bool await_ready() const noexcept { return !child || child->finished; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
      parent = &detail::coreOf(h);
      if (parent->cancelled) return false;
      if (!child->started) child->start(parent->executor);
      std::weak_ptr<detail::TaskCore> weakChild = child;
      const std::uint64_t id = parent->suspend([weakChild] {
        if (auto c = weakChild.lock()) c->cancel();
      });
      std::weak_ptr<detail::TaskCore> weakParent = parent->weak_from_this();
      std::weak_ptr<Executor> exec = parent->executor;
      child->whenFinished.push_back([weakParent, exec, id] {
        detail::postTo(exec, [weakParent, id] {
          if (auto p = weakParent.lock()) p->wake(id);
        });
      });
      return true;
    }
    Result await_resume() {
      if (parent && parent->cancelled) return Result{};
      if (!child || !child->finished) return Result{};
      if (child->error) std::rethrow_exception(child->error);
      if constexpr (std::is_void_v<T>) {
        return child->completed;
      } else {
        if (!child->completed) return std::nullopt;
        return std::move(child->value);
      }
    }
  };

  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
  state->frame = std::coroutine_handle<Promise<T>>::from_promise(*this);
  return Task<T>(state);
}
inline Task<void> Promise<void>::get_return_object() {
  state->frame = std::coroutine_handle<Promise<void>>::from_promise(*this);
  return Task<void>(state);
}
}  // namespace detail

// Starts `task` on `executor`: its first step is posted.
template <class T>
Task<T> spawn(const std::shared_ptr<Executor>& executor, Task<T> task) {
  task.start(executor);
  return task;
}

// Tells the awaiting task whether it was cancelled, without suspending it: a
// loop that awaits in every round checks it, since a cancelled task's awaits
// all answer at once and the loop would otherwise spin.
struct CancelledQuery {
  detail::TaskCore* core = nullptr;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    core = &detail::coreOf(h);
    return false;
  }
  bool await_resume() const noexcept { return core->cancelled; }
};
inline CancelledQuery cancelled() { return {}; }

// Suspends the awaiting task for `delay` on its executor's clock.
struct SleepAwaiter {
  std::chrono::nanoseconds delay;
  bool slept = false;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    detail::TaskCore& core = detail::coreOf(h);
    if (core.cancelled) return false;
    auto timer = std::make_shared<TimerHandle>();
    const std::uint64_t id = core.suspend([timer] { timer->cancel(); });
    std::weak_ptr<detail::TaskCore> weak = core.weak_from_this();
    *timer = core.executor->postAfter(delay, [weak, id, this] {
      auto c = weak.lock();
      if (!c || !c->at(id)) return;
      slept = true;
      c->wake(id);
    });
    return true;
  }
  bool await_resume() const noexcept { return slept; }
};
inline SleepAwaiter sleep(std::chrono::nanoseconds delay) { return SleepAwaiter{delay}; }

// Completes one awaited callback; the first call wins, from any thread. When
// every copy is dropped uncalled, the awaiting task resumes with nothing.
template <class T>
class Completion {
 public:
  struct Target {
    std::weak_ptr<Executor> executor;
    std::weak_ptr<detail::TaskCore> task;
    std::uint64_t id = 0;
    std::optional<T>* slot = nullptr;
  };
  explicit Completion(Target target) : shared_(std::make_shared<Shared>(std::move(target))) {}
  void operator()(T value) const { shared_->complete(std::optional<T>(std::move(value))); }

 private:
  struct Shared {
    explicit Shared(Target t) : target(std::move(t)) {}
    ~Shared() { complete(std::nullopt); }
    void complete(std::optional<T> value) {
      if (done.exchange(true)) return;
      detail::postTo(target.executor, [t = target, v = std::move(value)]() mutable {
        auto c = t.task.lock();
        if (!c || !c->at(t.id)) return;
        *t.slot = std::move(v);
        c->wake(t.id);
      });
    }
    Target target;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Shared> shared_;
};

template <class T>
struct CallbackAwaiter {
  std::function<void(Completion<T>)> begin;
  std::optional<T> result;
  bool await_ready() const noexcept { return false; }
  template <class P>
  bool await_suspend(std::coroutine_handle<P> h) {
    detail::TaskCore& core = detail::coreOf(h);
    if (core.cancelled) return false;
    const std::uint64_t id = core.suspend();
    begin(Completion<T>({core.executor, core.weak_from_this(), id, &result}));
    return true;
  }
  std::optional<T> await_resume() { return std::move(result); }
};

// Awaits a callback that `begin` hands to whatever completes it.
template <class T>
CallbackAwaiter<T> callback(std::function<void(Completion<T>)> begin) {
  return CallbackAwaiter<T>{std::move(begin), std::nullopt};
}

// Runs `fn` on a thread of its own and awaits its result.
template <class F, class R = std::invoke_result_t<F>>
CallbackAwaiter<std::conditional_t<std::is_void_v<R>, bool, R>> onWorker(F fn) {
  using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
  return callback<Out>([fn = std::move(fn)](Completion<Out> done) mutable {
    detail::runOnNewThread([fn = std::move(fn), done]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        done(true);
      } else {
        done(fn());
      }
    });
  });
}

}  // namespace qm::desktop
