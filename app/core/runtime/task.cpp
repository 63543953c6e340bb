/*
 * Drives a coroutine's frame from its posted first step to its destruction. Each suspension gets a
 * number, and a wake-up resumes the frame only while that number is current, so late ones fall
 * away. Posted wake-ups hold the core weakly and do not keep the task alive.
 */
#include "core/runtime/task.h"

#include <thread>

namespace qm::desktop::detail {

std::uint64_t TaskCore::suspend(std::function<void()> cancelHook) {
  suspended = true;
  onCancel = std::move(cancelHook);
  return ++suspension;
}

void TaskCore::wake(std::uint64_t id) {
  if (!at(id)) return;
  suspended = false;
  ++suspension;
  onCancel = nullptr;
  // Keeps this core alive while the frame runs: the frame may drop the last
  // handle to its own task.
  auto self = shared_from_this();
  running = true;
  frame.resume();
  running = false;
  afterStep();
}

void TaskCore::wakeLater(std::uint64_t id) {
  postTo(executor, [weak = weak_from_this(), id] {
    if (auto c = weak.lock()) c->wake(id);
  });
}

void TaskCore::start(std::shared_ptr<Executor> on) {
  if (started) return;
  started = true;
  executor = std::move(on);
  const std::uint64_t id = suspend();
  postTo(executor, [weak = weak_from_this(), id] {
    auto c = weak.lock();
    if (!c || !c->at(id)) return;
    // cancel() may have posted a wake-up for this same number, but this job was posted earlier and
    // clears the frame, so that one finds nothing to resume.
    if (c->cancelled) {
      // Never ran: nothing of its body happens.
      c->destroyFrame();
      return;
    }
    c->wake(id);
  });
}

void TaskCore::cancel() {
  if (cancelled || finished) return;
  cancelled = true;
  if (!suspended) return;  // running: its next await answers at once
  if (auto hook = std::exchange(onCancel, nullptr)) hook();
  if (started) wakeLater(suspension);
}

void TaskCore::finish() {
  finished = true;
  completed = !error;
  suspended = true;
  // The new number is handed to nobody, so no wake-up can resume the frame past its end.
  ++suspension;
  auto waiters = std::exchange(whenFinished, {});
  for (auto& w : waiters) w();
}

void TaskCore::destroyFrame() {
  if (!frame) return;
  // The frame's promise owns a share of this core, so destroying the frame could otherwise free
  // the core in mid-call.
  auto self = shared_from_this();
  // Clearing the handle before destroy() makes a nested call from a destructor in the frame return
  // at once.
  auto h = std::exchange(frame, nullptr);
  suspended = false;
  onCancel = nullptr;
  const bool wasFinished = finished;
  finished = true;
  h.destroy();
  // Waiters of a task ended early are told too; `completed` stays false, so they get the empty
  // answer.
  if (!wasFinished) {
    auto waiters = std::exchange(whenFinished, {});
    for (auto& w : waiters) w();
  }
}

void TaskCore::afterStep() {
  if (!frame) return;
  if (orphaned || (finished && detached)) destroyFrame();
}

void TaskCore::release() {
  if (!frame) return;
  if (running) {
    // A frame cannot be destroyed while it is executing, so afterStep() does it once the frame
    // stops.
    orphaned = true;
    return;
  }
  if (detached) return;
  destroyFrame();
}

void postTo(const std::weak_ptr<Executor>& executor, Job job) {
  if (auto e = executor.lock()) e->post(std::move(job));
}

// Nobody joins the thread, and an exception that leaves `job` ends the program.
void runOnNewThread(std::function<void()> job) { std::thread(std::move(job)).detach(); }

}  // namespace qm::desktop::detail
