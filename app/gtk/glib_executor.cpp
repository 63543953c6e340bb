/*
 * Plugs the executor's queues into GLib's main loop as a custom event source. Posting puts a job
 * in queues_ and wakes the loop; GLib then asks prepare() and check() whether something is due and
 * calls dispatch(), which runs it through runDue(). The source points back to its executor without
 * owning it, so the destructor detaches it first.
 */
#include "gtk/glib_executor.h"

#include <glib.h>

namespace qm::desktop {

// GLib allocates this block and treats it as a GSource, so `base` must stay the first member for
// the casts between the two to hold.
struct GlibExecutor::Source {
  GSource base;
  GlibExecutor* owner;
};

namespace {
GSourceFuncs g_funcs;
}

std::shared_ptr<GlibExecutor> GlibExecutor::create(std::function<SteadyTime()> clock) {
  return std::shared_ptr<GlibExecutor>(new GlibExecutor(std::move(clock)));
}

GlibExecutor::GlibExecutor(std::function<SteadyTime()> clock) : clock_(std::move(clock)) {
  g_funcs.prepare = reinterpret_cast<gboolean (*)(GSource*, gint*)>(&GlibExecutor::prepare);
  g_funcs.check = reinterpret_cast<gboolean (*)(GSource*)>(&GlibExecutor::check);
  g_funcs.dispatch =
      reinterpret_cast<gboolean (*)(GSource*, GSourceFunc, gpointer)>(&GlibExecutor::dispatch);
  GSource* source = g_source_new(&g_funcs, sizeof(Source));
  reinterpret_cast<Source*>(source)->owner = this;
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // While a job runs a nested loop, such as a modal dialog's, this source is held back: other jobs
  // and timers wait until that job returns.
  g_source_set_can_recurse(source, FALSE);
  g_source_attach(source, nullptr);
  source_ = source;
}

GlibExecutor::~GlibExecutor() {
  // Detached before the queues are emptied, so GLib cannot call back through `owner` any more.
  g_source_destroy(source_);
  g_source_unref(source_);
  queues_.clear();
}

void GlibExecutor::post(Job job) {
  queues_.push(std::move(job));
  wake();
}

TimerHandle GlibExecutor::postAfter(std::chrono::nanoseconds delay, Job job) {
  // A negative delay counts as zero, so the timer cannot sort ahead of those already due.
  if (delay.count() < 0) delay = {};
  auto handle = queues_.pushTimer(now() + delay, std::move(job));
  wake();
  return handle;
}

SteadyTime GlibExecutor::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void GlibExecutor::wake() const { g_main_context_wakeup(g_source_get_context(source_)); }

// Runs before the loop sleeps and sets how long it may: -1 is without limit, 0 not at all. With
// 1.2 ms left the timeout is 2; very long waits are capped at G_MAXINT.
int GlibExecutor::prepare(_GSource* source, int* timeout) {
  auto* self = reinterpret_cast<Source*>(source)->owner;
  *timeout = -1;
  if (self->queues_.hasPosted()) {
    *timeout = 0;
    return TRUE;
  }
  const auto next = self->queues_.nextDeadline();
  if (!next) return FALSE;
  const auto left = *next - self->now();
  if (left <= std::chrono::nanoseconds::zero()) {
    *timeout = 0;
    return TRUE;
  }
  // Rounded up: waking a little late is harmless, waking early only spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  *timeout = static_cast<int>(std::min<long long>(ms, G_MAXINT));
  return FALSE;
}

// Runs after the sleep and looks at queues and clock afresh, as a job may have been posted or a
// deadline passed meanwhile.
int GlibExecutor::check(_GSource* source) {
  auto* self = reinterpret_cast<Source*>(source)->owner;
  if (self->queues_.hasPosted()) return TRUE;
  const auto next = self->queues_.nextDeadline();
  return next && *next <= self->now();
}

int GlibExecutor::dispatch(_GSource* source, int (*)(void*), void*) {
  reinterpret_cast<Source*>(source)->owner->runDue();
  return G_SOURCE_CONTINUE;
}

void GlibExecutor::runDue() {
  // Jobs posted while these run wait for the next dispatch, so a job that posts
  // itself again cannot starve the other sources of the loop.
  for (auto& job : queues_.takePosted()) job();
  // Read once, after the posted jobs, so a zero-delay timer they set still runs in this pass.
  // Timers due later than `at` wait for the next one.
  const SteadyTime at = now();
  while (auto timer = queues_.takeDueTimer(at)) (*timer)();
}

}  // namespace qm::desktop
