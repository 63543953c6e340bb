#pragma once
// GlibExecutor: the app's main-thread executor on the default GLib main context.
// Jobs posted from any thread wake the context and run in post order; timers run
// by (deadline, post order) even when the loop was busy past several deadlines,
// which GLib's own timeout sources do not promise. Destroy it on the loop's
// thread; jobs still queued then are dropped.
#include <functional>
#include <memory>

#include "core/runtime/executor.h"

struct _GSource;

namespace qm::desktop {

class GlibExecutor final : public Executor {
 public:
  // `clock` replaces the monotonic clock (tests); the loop is woken by post().
  static std::shared_ptr<GlibExecutor> create(std::function<SteadyTime()> clock = {});
  ~GlibExecutor() override;

  void post(Job job) override;
  TimerHandle postAfter(std::chrono::nanoseconds delay, Job job) override;
  SteadyTime now() const override;
  // Wakes the context so it looks at the clock again (after a test moved it).
  void wake() const;

 private:
  struct Source;
  explicit GlibExecutor(std::function<SteadyTime()> clock);
  static int prepare(_GSource* source, int* timeout);
  static int check(_GSource* source);
  static int dispatch(_GSource* source, int (*)(void*), void*);
  void runDue();

  std::function<SteadyTime()> clock_;
  ExecutorQueues queues_;
  _GSource* source_ = nullptr;
};

}  // namespace qm::desktop
