/*
 * Keeps posted jobs and timers behind one mutex and runs them on a clock that tests move by hand.
 * Jobs are taken out under the lock and called after it is released, so a running job may post
 * more work without a deadlock. Cancelling a timer only sets a shared flag; its entry stays in the
 * map until it reaches the front or the queues are cleared.
 */
#include "core/runtime/executor.h"

namespace qm::desktop {

void ExecutorQueues::push(Job job) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(job));
}

TimerHandle ExecutorQueues::pushTimer(SteadyTime deadline, Job job) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // The running number makes each key unique, so two timers with the same deadline both stay in
  // the map, in the order they were posted.
  timers_.emplace(std::pair{deadline, sequence_++}, Timer{std::move(job), cancelled});
  return TimerHandle(cancelled);
}

std::vector<Job> ExecutorQueues::takePosted() {
  std::lock_guard lock(mu_);
  return std::exchange(posted_, {});
}

void ExecutorQueues::dropCancelledFront() {
  while (!timers_.empty() && timers_.begin()->second.cancelled->load())
    timers_.erase(timers_.begin());
}

std::optional<Job> ExecutorQueues::takeDueTimer(SteadyTime now) {
  std::lock_guard lock(mu_);
  // Cancelled timers must go first, or one at the front would hide a due timer behind it. A
  // deadline equal to `now` counts as due.
  dropCancelledFront();
  if (timers_.empty() || timers_.begin()->first.first > now) return std::nullopt;
  Job job = std::move(timers_.begin()->second.job);
  timers_.erase(timers_.begin());
  return job;
}

bool ExecutorQueues::hasPosted() const {
  std::lock_guard lock(mu_);
  return !posted_.empty();
}

std::optional<SteadyTime> ExecutorQueues::nextDeadline() const {
  std::lock_guard lock(mu_);
  // Being const, this steps over cancelled timers instead of erasing them.
  for (const auto& [key, timer] : timers_) {
    if (!timer.cancelled->load()) return key.first;
  }
  return std::nullopt;
}

void ExecutorQueues::clear() {
  std::vector<Job> posted;
  std::map<std::pair<SteadyTime, std::uint64_t>, Timer> timers;
  {
    std::lock_guard lock(mu_);
    posted.swap(posted_);
    timers.swap(timers_);
  }
  // Destroyed outside the lock: a job's captures may post from their destructors.
}

std::shared_ptr<ManualExecutor> ManualExecutor::create() {
  return std::shared_ptr<ManualExecutor>(new ManualExecutor());
}

void ManualExecutor::post(Job job) { queues_.push(std::move(job)); }

TimerHandle ManualExecutor::postAfter(std::chrono::nanoseconds delay, Job job) {
  if (delay.count() < 0) delay = {};
  return queues_.pushTimer(now() + delay, std::move(job));
}

SteadyTime ManualExecutor::now() const { return SteadyTime(SteadyTime::duration(now_.load())); }

WallTime ManualExecutor::wallNow() const {
  if (!wallPinned_.load()) return std::chrono::system_clock::now();
  return WallTime(WallTime::duration(wallAtZero_.load())) +
         std::chrono::duration_cast<WallTime::duration>(now().time_since_epoch());
}

void ManualExecutor::pinWallClock(WallTime time) {
  // Pinning T at virtual second 5 stores T minus 5 s, so at second 8 wallNow() gives T plus 3 s.
  // The flag is set last, so a reader that sees it also finds the stored time.
  const auto sinceZero = std::chrono::duration_cast<WallTime::duration>(now().time_since_epoch());
  wallAtZero_.store((time - sinceZero).time_since_epoch().count());
  wallPinned_.store(true);
}

std::size_t ManualExecutor::runReady() {
  std::size_t ran = 0;
  for (;;) {
    auto jobs = queues_.takePosted();
    for (auto& job : jobs) {
      job();
      ++ran;
    }
    // One timer runs per round, so jobs it posts go before the next due timer. The loop ends only
    // after a round with neither jobs nor a timer; work that keeps posting itself would hold it
    // here.
    if (auto timer = queues_.takeDueTimer(now())) {
      (*timer)();
      ++ran;
      continue;
    }
    if (jobs.empty()) return ran;
  }
}

void ManualExecutor::advance(std::chrono::nanoseconds step) {
  // With timers at 2 and 5, advancing from 0 by 3 runs the first with the clock at 2, stops
  // because 5 is past the target, and leaves the clock at 3.
  const SteadyTime target = now() + step;
  for (;;) {
    runReady();
    const auto next = queues_.nextDeadline();
    if (!next || *next > target) break;
    if (*next > now()) now_.store(next->time_since_epoch().count());
  }
  now_.store(target.time_since_epoch().count());
  runReady();
}

}  // namespace qm::desktop
